#pragma once
#include <cstddef>
#include <cstdint>

// The boot loader's variables ("name=value" entries) in the environment block at the
// start of the flash partition "/dev/mtd3" (on NAND: in the first good erase block).
// Block: 4 bytes CRC-32 of the rest in host order, then the entries, each ending in a
// NUL, the list ending in an empty entry. Messages go to standard output.
constexpr size_t kEnvBlockSize = 4096;
constexpr size_t kEnvDataOffset = 4;
constexpr const char* kEnvDevice = "/dev/mtd3";
// The block being saved, kept until the flash holds it whole.
constexpr const char* kEnvPending = "/config/.bootenv.new";

// Sets a variable, or deletes it when value is null, and writes the block back.
// 0 on success, -14 on failure (then the partition is left as it was found, unless the
// failure came while writing: then the block waits in kEnvPending for envRecover).
int envSet(const char* name, const char* value);

// The steps of envSet, on a device fd and a block of kEnvBlockSize bytes (aligned to 4).
int envLoad(int fd, unsigned char* block);
int envPut(unsigned char* block, const char* name, const char* value);  // 0, or -1 when it does not fit
int envSave(int fd, unsigned char* block);  // fails unless the loader reads the new block back
// At start: writes a block whose save a power cut interrupted again, when the flash holds
// no valid block (a newer one is never overwritten); the copy goes once the flash holds a
// valid block. 0 when nothing was written, 1 when the block was written again, -14 when
// that failed or the flash could not be read.
int envRecover();
// True when an entry of entryLength bytes is the variable name ("name=...").
bool envMatch(const char* entry, size_t entryLength, const char* name);
