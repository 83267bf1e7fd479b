#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "firmware/romError.h"
#include "firmware/romLayout.h"

// The installed firmware, from "/boot/version.xml".
struct moduleInfo {
    std::string name;     // at most 15 characters
    std::string version;  // at most 23
};
struct versionInfo {
    std::string name;
    std::string oem;
    std::string version;
    std::vector<moduleInfo> modules;
};

// The device id the hardware reports in "/proc/hwversion"; 0 when unknown.
int hwDeviceId();

// Reads "/boot/version.xml" into out: on success out holds it; when the file does not
// open out is emptied; any other failure leaves out as it was.
bool readVersionFile(std::unique_ptr<versionInfo>& out);
// 0 when the ROM header's CRC and magic hold, else the error code (logged).
int romHeadError(const unsigned char* head, size_t size);
// 0 when a block header's CRC and magic hold, else the error code (not logged).
int blockHeadError(const unsigned char* head, const blockHeader& block);
// 0 when the ROM may replace the installed firmware, else the error code (logged).
int romInfoError(const romHeader& header, const versionInfo& installed);

// What takes an image's verified bytes while it streams (the signature's digest), seen
// by the verifier only through this: a verifier without a signature links no crypto.
class romStreamDigest {
public:
    virtual ~romStreamDigest() = default;
    // A new stream from the first byte of the image.
    virtual void reset() = 0;
    virtual void beginBlock() = 0;
    virtual void update(const void* data, size_t size) = 0;
    virtual void commitBlock() = 0;
};
