# Cross build for the phone: 32-bit ARM, hard float, with Debian's cross compiler and the
# :armhf multiarch -dev packages (deps/armhf.txt). Test programs run under qemu user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZAPR_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZAPR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZAPR_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZAPR_CROSS_TRIPLE})

# 64-bit file offsets and time on the 32-bit target: large files, directory cookies of
# 64-bit file systems (readdir fails with EOVERFLOW without them) and dates past 2038.
# No library interface this project calls takes off_t or time_t, so the armhf libraries'
# 32-bit builds stay compatible.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# The multiarch libraries live under the host's /usr/lib/<triple>, the cross libc under
# /usr/<triple>; host programs (pkg-config, the build tools) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAPR_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Keep the host's lib/x86_64-linux-gnu out of every search.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Only the armhf .pc files, whatever the caller's environment holds.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZAPR_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test discovery and ctest run the ARM programs through qemu; the guest sees
# ZAPR_UNDER_EMULATOR=1 so tests that need namespaces or servers can skip.
# The loader prefix is /, so the programs run on the multiarch libc6:armhf that apt keeps in
# step with the -dev packages: the cross package's loader under /usr/<triple> is an older
# build, and pairing it with the multiarch libc crashes in pthread_create.
find_program(ZAPR_QEMU_ARM NAMES qemu-arm-static qemu-arm)
set(ZAPR_QEMU_LD_PREFIX / CACHE PATH "Loader prefix (-L) for the ARM programs under qemu")
set(ZAPR_QEMU_RUN ${ZAPR_QEMU_ARM} -L ${ZAPR_QEMU_LD_PREFIX} -E ZAPR_UNDER_EMULATOR=1)

# qemu hands system calls straight to the host kernel, and the device build links the real
# reboot, kill and unmount. So the test programs run in pid and mount namespaces of their
# own: a reboot there ends only that namespace, kill reaches only its processes, an unmount
# stays private. A shell stays pid 1 so qemu can still die of the guest's fatal signals.
find_program(ZAPR_UNSHARE unshare)
if(ZAPR_QEMU_ARM AND NOT DEFINED ZAPR_EMULATOR_SANDBOX)
  set(sandbox OFF)
  if(ZAPR_UNSHARE)
    execute_process(COMMAND ${ZAPR_UNSHARE} --pid --fork --kill-child --mount-proc true
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(sandbox ON)
    endif()
  endif()
  set(ZAPR_EMULATOR_SANDBOX ${sandbox} CACHE BOOL "Run the ARM test programs in private pid/mount namespaces")
  if(NOT sandbox)
    message(WARNING "unshare --pid --mount-proc is not available: ARM test programs run without "
                    "private namespaces, and the device build's real actions reach this host")
  endif()
endif()
if(ZAPR_QEMU_ARM AND ZAPR_EMULATOR_SANDBOX)
  string(REPLACE ";" " " run "${ZAPR_QEMU_RUN}")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAPR_UNSHARE} --pid --fork --kill-child --mount-proc
      /bin/sh -c "${run} \"$@\" || exit" sh)
elseif(ZAPR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAPR_QEMU_RUN})
endif()
