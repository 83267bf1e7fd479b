#include "fileFlash.h"

#include "platform/actions/host/hostFlash.h"

fileFlashActions::fileFlashActions() = default;
fileFlashActions::~fileFlashActions() = default;

int fileFlashActions::mtdGetInfo(int fd, mtdGeometry& out) { return hostFlashInfo(fd, out); }
int fileFlashActions::mtdIsBadBlock(int fd, int64_t offset) { return hostFlashIsBad(fd, offset); }
int fileFlashActions::mtdErase(int fd, uint32_t start, uint32_t length) { return hostFlashErase(fd, start, length); }
