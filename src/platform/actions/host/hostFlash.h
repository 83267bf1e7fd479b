#pragma once
#include "platform/devactions.h"

#include <cstdint>

// The flash requests of the host stand-in, on an fd of a plain file: same answers and
// errno values as the MTD driver gives.
int hostFlashInfo(int fd, mtdGeometry& out);
int hostFlashIsBad(int fd, int64_t offset);
int hostFlashErase(int fd, uint32_t start, uint32_t length);
