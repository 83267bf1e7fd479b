#pragma once
#include "platform/devactions.h"

// The device actions of the build, except that the flash is the stand-in of plain files
// ("/dev/mtd3" of the phone root and its description), on the host and on the device
// build alike: tests of the boot environment run wherever the unit tests run.
class fileFlashActions : public deviceActions {
public:
    fileFlashActions();
    ~fileFlashActions() override;
    void reboot(const char* reason) override { builtinDevActions().reboot(reason); }
    int killProcess(int pid, int sig) override { return builtinDevActions().killProcess(pid, sig); }
    int forceUnmount(const char* path) override { return builtinDevActions().forceUnmount(path); }
    void syncFileSystems() override { builtinDevActions().syncFileSystems(); }
    devFd openDevice(const char* path, int flags) override { return builtinDevActions().openDevice(path, flags); }
    int mtdGetInfo(int fd, mtdGeometry& out) override;
    int mtdIsBadBlock(int fd, int64_t offset) override;
    int mtdErase(int fd, uint32_t start, uint32_t length) override;
    int lcdIoctl(int fd, unsigned long request, void* arg) override {
        return builtinDevActions().lcdIoctl(fd, request, arg);
    }
    int runProgram(const std::vector<std::string>& argv, runMode mode,
                   const std::vector<std::string>& writable) override {
        return builtinDevActions().runProgram(argv, mode, writable);
    }
    int runInstallerTool(const std::vector<std::string>& argv, runMode mode) override {
        return builtinDevActions().runInstallerTool(argv, mode);
    }
};
