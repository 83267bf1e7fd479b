/*
 * Changes one boot loader variable by reading the whole environment block from flash, editing the
 * entry list in memory and writing the block back. envSet runs envLoad, envPut and envSave in that
 * order on one open descriptor, and the checksum is computed only in envSave, so the edit leaves
 * it stale until then. The flash type chooses between the NAND path and the one shared by NOR and
 * data flash. The copy in kEnvPending links envSave with envRecover across a restart; it goes once
 * the flash holds a valid block or the copy itself proves unusable.
 */
#include "firmware/bootEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "firmware/firmwareUpgrade.h"
#include "platform/devactions.h"
#include "platform/files.h"

namespace {

constexpr uint8_t kFlashNor = 3;
constexpr uint8_t kFlashNand = 4;
constexpr uint8_t kFlashDataFlash = 6;
// 4096 - 4 = 4092 bytes: the CRC covers the whole rest of the block, including what follows the
// end of the list.
constexpr size_t kEnvDataSize = kEnvBlockSize - kEnvDataOffset;

enum infoCaller { FOR_LOAD, FOR_SAVE };

// The caller argument changes only the wording of the message; the check of the flash type is the
// same for loading and saving.
bool flashInfo(int fd, mtdGeometry& geometry, infoCaller caller) {
    if (devActions().mtdGetInfo(fd, geometry) != 0) {
        if (caller == FOR_LOAD)
            std::printf("ioctl MEMGETINFO failed,%m\n");
        else
            std::printf("failed to info mtd,%m");
        return false;
    }
    if (geometry.type != kFlashNor && geometry.type != kFlashNand && geometry.type != kFlashDataFlash) {
        std::printf("unsupported flash:%d\n", geometry.type);
        return false;
    }
    return true;
}

bool seekTo(int fd, uint32_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) return true;
    std::printf("failed to lseek,%m\n");
    return false;
}

// The CRC is stored in the processor's byte order; the phone is little-endian.
uint32_t storedCrc(const unsigned char* block) {
    // Bytes 78 56 34 12 give 0x12345678. Each byte is widened before its shift so that the top one
    // cannot run into the sign bit of an int.
    return static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
           static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
}

void storeCrc(unsigned char* block, uint32_t crc) {
    for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(crc >> (8 * i));
}

// Offset 0x20800 with an erase size of 0x20000 gives 0x40000; an offset already on a boundary
// moves on by a whole erase block. The erase size must not be zero.
uint32_t nextEraseBlock(uint32_t offset, uint32_t eraseSize) { return offset - offset % eraseSize + eraseSize; }

int loadNand(int fd, const mtdGeometry& geometry, unsigned char* block) {
    // A reported write size of 0 becomes 1, or the offset would not advance. With 2048-byte pages
    // two reads fill the block.
    const uint32_t page = std::max<uint32_t>(geometry.writeSize, 1);
    uint32_t offset = 0;
    size_t got = 0;
    while (got < kEnvBlockSize && offset < geometry.size) {
        int bad = devActions().mtdIsBadBlock(fd, offset);
        if (bad < 0) {
            std::printf("failed to MEMGETBADBLOCK,%m\n");
            return -14;
        }
        if (bad == 1) {
            // The bytes gathered so far are kept: the block continues in the next erase block,
            // just as saveNand lays it out.
            offset = nextEraseBlock(offset, geometry.eraseSize);
            continue;
        }
        if (!seekTo(fd, offset)) return -14;
        const size_t want = std::min<size_t>(page, kEnvBlockSize - got);
        ssize_t n = ::read(fd, block + got, want);
        if (n < 0) {
            std::printf("failed to nand read,%m\n");
            return -14;
        }
        if (static_cast<size_t>(n) < want) std::printf("failed to read,%m\n");
        got += want;
        offset += page;
    }
    return 0;
}

int saveNand(int fd, const mtdGeometry& geometry, const unsigned char* block) {
    size_t written = 0;
    for (uint32_t offset = 0; written < kEnvBlockSize && offset < geometry.size; offset += geometry.eraseSize) {
        int bad = devActions().mtdIsBadBlock(fd, offset);
        if (bad < 0) {
            std::printf("failed to MEMGETBADBLOCK,%m\n");
            return -14;
        }
        if (bad == 1) {
            std::printf("Skipping bad block at 0x%08x\n", offset);
            continue;
        }
        if (devActions().mtdErase(fd, offset, geometry.eraseSize) != 0) {
            std::printf("MTD Erase failure: %m\n");
            continue;
        }
        // The state is asked again because the block may have gone bad during the erase. loadNand
        // would skip such a block, so the data has to go to the next one.
        if (devActions().mtdIsBadBlock(fd, offset) == 1) {
            std::printf("Skipping bad block at 0x%08x,while erase...\n", offset);
            continue;
        }
        if (!seekTo(fd, offset)) continue;
        // An erase block of 128 KiB takes all 4096 bytes in one pass; smaller ones take a share
        // each, and written counts only what was stored.
        const size_t n = std::min<size_t>(kEnvBlockSize - written, geometry.eraseSize);
        if (!fsWriteAt(fd, offset, block + written, n)) {
            std::printf("failed to nand write,%m\n");
            return -14;
        }
        written += n;
    }
    if (written < kEnvBlockSize) {
        // Every erase block was bad or refused the erase: nothing holds the environment.
        std::printf("no good block for env\n");
        return -14;
    }
    return 0;
}

// Erases the whole partition, not just the 4096 bytes of the block, so nothing else in it survives
// a save on these flash types.
int saveNor(int fd, const mtdGeometry& geometry, const unsigned char* block) {
    if (devActions().mtdErase(fd, 0, geometry.size) != 0) {
        std::printf("failed to lseek erase,%m\n");
        return -14;
    }
    if (!seekTo(fd, 0)) return -14;
    if (!fsWriteAt(fd, 0, block, kEnvBlockSize)) {
        std::printf("failed to nor/dataflash write,%d,%m\n", static_cast<int>(kEnvBlockSize));
        return -14;
    }
    return 0;
}

bool validBlock(const unsigned char* block) {
    return romLayout::crc32(0, block + kEnvDataOffset, kEnvDataSize) == storedCrc(block);
}

// The block where the boot loader reads it, as it is there.
int readFlash(int fd, const mtdGeometry& geometry, unsigned char* block) {
    if (geometry.type == kFlashNand) return loadNand(fd, geometry, block) == 0 ? 0 : -14;
    if (!seekTo(fd, 0)) return -14;
    if (::read(fd, block, kEnvBlockSize) != static_cast<ssize_t>(kEnvBlockSize)) {
        std::printf("failed to nor/dataflash read,%m\n");
        return -14;
    }
    return 0;
}

// A write can be lost without an error (an erase that failed without the block going bad
// moves it where the loader never looks): only what the loader reads back counts.
bool loaderReads(int fd, const mtdGeometry& geometry, const unsigned char* block) {
    alignas(4) unsigned char back[kEnvBlockSize];
    if (readFlash(fd, geometry, back) == 0 && std::memcmp(back, block, kEnvBlockSize) == 0) return true;
    std::printf("env read back differs from the block written\n");
    return false;
}

}  // namespace

// "bootdelay=3" matches "bootdelay" but not "boot", since the byte after the name must be '='. The
// length bounds each access, so the entry needs no NUL.
bool envMatch(const char* entry, size_t entryLength, const char* name) {
    size_t i = 0;
    for (; name[i] != '\0'; ++i)
        if (i >= entryLength || entry[i] != name[i]) return false;
    return i < entryLength && entry[i] == '=';
}

// A wrong CRC is not a failure: the entries are zeroed and the caller gets an empty list, so a
// blank flash can take its first variable. The stale CRC bytes stay in the block until envSave
// replaces them.
int envLoad(int fd, unsigned char* block) {
    mtdGeometry geometry;
    if (!flashInfo(fd, geometry, FOR_LOAD) || readFlash(fd, geometry, block) != 0) return -14;
    if (!validBlock(block)) {
        std::printf("failed to crc,clear all,%m\n");
        std::memset(block + kEnvDataOffset, 0, kEnvDataSize);
    }
    return 0;
}

// Deletes the old entry first and then appends the new one, so a changed variable moves to the end
// of the list. When the new entry does not fit, the old one is already gone from the buffer, and
// the caller must not save it. An empty value is stored as "name=", which differs from a null
// value.
int envPut(unsigned char* block, const char* name, const char* value) {
    char* const begin = reinterpret_cast<char*>(block + kEnvDataOffset);
    char* const end = reinterpret_cast<char*>(block + kEnvBlockSize);
    // The search stops at the end of the block, so a last entry without a NUL cannot lead past it.
    auto entryEnd = [end](char* p) { return p + strnlen(p, static_cast<size_t>(end - p)); };
    // The list's end: the first empty entry, or the end of the block.
    auto listEnd = [&](char* p) {
        while (p < end && *p != '\0') p = std::min(entryEnd(p) + 1, end);
        return p;
    };
    for (char* p = begin; p < end && *p != '\0';) {
        char* next = std::min(entryEnd(p) + 1, end);
        if (envMatch(p, static_cast<size_t>(next - p), name)) {
            // The tail includes the empty entry that ends the list. Deleting "a" from "a=1", "b=2"
            // moves 5 bytes from offset 4 to 0, then clears the 4 bytes from offset 5 that were
            // freed.
            char* tail = std::min(listEnd(next) + 1, end);
            std::memmove(p, next, static_cast<size_t>(tail - next));
            std::memset(p + (tail - next), 0, static_cast<size_t>(next - p));
            break;
        }
        p = next;
    }
    char* at = listEnd(begin);
    if (!value) return 0;
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = std::strlen(value);
    // The 3 extra bytes are the '=', the entry's NUL and the NUL that ends the list: "a" with
    // value "1" needs 5 bytes.
    if (static_cast<size_t>(end - at) < nameLength + valueLength + 3) {
        std::printf("env overflow, \"%s\" deleted\n", name);
        return -1;
    }
    std::memcpy(at, name, nameLength);
    at[nameLength] = '=';
    std::memcpy(at + nameLength + 1, value, valueLength);
    at[nameLength + 1 + valueLength] = '\0';
    at[nameLength + 2 + valueLength] = '\0';
    return 0;
}

int envSave(int fd, unsigned char* block) {
    mtdGeometry geometry;
    if (!flashInfo(fd, geometry, FOR_SAVE)) return -14;
    // The CRC has to be in the block before the copy is taken, because envRecover accepts the copy
    // only when its CRC fits.
    storeCrc(block, romLayout::crc32(0, block + kEnvDataOffset, kEnvDataSize));
    // The boot loader reads one block from one place, so between the erase and the end of
    // the write a power cut leaves it nothing valid: the new block waits on disk first,
    // for envRecover to write it again at the next start.
    const std::string copy(reinterpret_cast<const char*>(block), kEnvBlockSize);
    // Failing to keep the copy does not stop the save; it only leaves nothing to recover from if
    // this write is cut off.
    if (!fsWriteFileAtomic(kEnvPending, copy, 0600)) std::printf("failed to keep env copy,%m\n");
    int rc = geometry.type == kFlashNand ? saveNand(fd, geometry, block) : saveNor(fd, geometry, block);
    if (rc == 0 && !loaderReads(fd, geometry, block)) rc = -14;
    // The copy goes only after the read-back matched. After any failure it stays for the next
    // start.
    if (rc == 0) fsRemoveFileDurably(kEnvPending);
    return rc;
}

// Without a readable copy this ends before the device is opened, which is the usual case at start.
// Failures of the device or the flash keep the copy, so a later start can try again.
int envRecover() {
    std::string copy;
    if (!fsReadFile(kEnvPending, copy, kEnvBlockSize + 1)) return 0;
    alignas(4) unsigned char pending[kEnvBlockSize] = {0};
    if (copy.size() == kEnvBlockSize) std::memcpy(pending, copy.data(), kEnvBlockSize);
    if (copy.size() != kEnvBlockSize || !validBlock(pending)) {  // not one this code wrote
        fsRemoveFileDurably(kEnvPending);
        return 0;
    }
    devFd fd = devActions().openDevice(kEnvDevice, O_RDWR | O_SYNC);
    if (!fd.valid()) {
        std::printf("failed to open mtd,%m,%s\n", kEnvDevice);
        return -14;
    }
    // Any valid block on the flash is the pending one or was written after it (by the boot
    // loader or the installer tool): only a flash with none takes the copy.
    mtdGeometry geometry;
    alignas(4) unsigned char current[kEnvBlockSize] = {0};
    if (!flashInfo(fd.get(), geometry, FOR_LOAD) || readFlash(fd.get(), geometry, current) != 0) return -14;
    if (validBlock(current)) {
        fsRemoveFileDurably(kEnvPending);
        return 0;
    }
    std::printf("env write was cut off, writing it again\n");
    // envSave stores the copy anew and removes it only after a matching read-back, so a second
    // power cut during this write can be recovered in the same way.
    return envSave(fd.get(), pending) == 0 ? 1 : -14;
}

// Each successful call erases and rewrites the block, even when it deletes a name that was not in
// the list.
int envSet(const char* name, const char* value) {
    if (!name || !*name) return -14;
    devFd fd = devActions().openDevice(kEnvDevice, O_RDWR | O_SYNC);
    if (!fd.valid()) {
        std::printf("failed to open mtd,%m,%s\n", kEnvDevice);
        return -14;
    }
    alignas(4) unsigned char block[kEnvBlockSize] = {0};
    if (envLoad(fd.get(), block) != 0) {
        std::printf("failed to init env,%m,%s\n", kEnvDevice);
        return -14;
    }
    // Returning here drops the edited buffer, so an overflow, which already removed the old entry
    // in memory, leaves the flash as it was.
    if (envPut(block, name, value) != 0) return -14;
    if (envSave(fd.get(), block) != 0) {
        std::printf("failed to save env,%m,%s\n", kEnvDevice);
        return -14;
    }
    return 0;
}
