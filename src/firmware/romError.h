#pragma once

// Error codes kept in lastError.
enum romError {
    ROM_ERR_NO_DATA = 1,
    ROM_ERR_HEAD_SHORT = 2,
    ROM_ERR_VERSION_FILE = 3,
    ROM_ERR_ALLOC = 16,
    ROM_ERR_STREAM_OPEN = 18,
    ROM_ERR_STREAM_SHORT = 19,
    ROM_ERR_ROM_CREATE = 20,
    ROM_ERR_ROM_NOT_OPEN = 21,
    ROM_ERR_BLOCKS = 22,
    ROM_ERR_TOOL_CREATE = 23,
    ROM_ERR_TOOL_NOT_OPEN = 24,
    ROM_ERR_TOOL_START = 26,
    ROM_ERR_MAGIC = 27,
    ROM_ERR_HEAD_SIZE = 28,
    ROM_ERR_HEAD_CRC = 29,
    ROM_ERR_DEVICE = 30,
    ROM_ERR_OEM = 31,
    ROM_ERR_SAME_VERSION = 32,
    ROM_ERR_BLK_MAGIC = 33,
    ROM_ERR_BLK_SIZE = 34,
    ROM_ERR_BLK_CRC = 35,
    ROM_ERR_BLK_DATA = 36,
    ROM_ERR_NOTHING = 37,
    ROM_ERR_TOOL_EXIT = 38,  // the installer tool ran and did not end with status 0
    ROM_ERR_HEAD_CHANGED = 39,  // the streamed ROM header is not the one checked before
    ROM_ERR_NO_TOOL = 40,       // the image brought no installer tool into the tool file
    ROM_ERR_SIGNATURE = 41,     // a firmware key is installed and the signature is missing or wrong
};
