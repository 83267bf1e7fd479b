// "/boot/version.xml" as the firmware left it, or as a broken flash left it: the loader
// reads it line by line, keeps each text within its field width, and the versions it
// loads then judge a valid ROM header without reading past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "fuzzEnv.h"

namespace {

constexpr size_t kNameMax = 15;
constexpr size_t kVersionMax = 23;

// A header that matches the phone of fuzzEnv, so the loaded names decide the verdict.
const std::string& romHead() {
    static const std::string head = [] {
        romImagePlan plan;
        plan.deviceId = 28;
        plan.name = "T28";
        plan.oem = "Zapro";
        plan.version = "28.72.0.1";
        romBlockPlan tool;
        tool.type = 2;
        tool.module = "installer";
        tool.version = "1.0";
        tool.data = "#!/bin/sh\n";
        plan.blocks = {tool};
        return romImageBytes(plan);
    }();
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUpFirmware(false);
    if (!fuzzenv::writeFile("/boot/version.xml", std::string(reinterpret_cast<const char*>(data), size)))
        __builtin_trap();
    FirmwareUpgrade rom(-1, -1, true);
    const bool loaded = rom.loadVersionInfo();
    const versionInfo* info = rom.installedVersion();
    if (loaded != (info != nullptr)) __builtin_trap();
    if (!info) return 0;
    if (info->name.size() > kNameMax || info->oem.size() > kNameMax || info->version.size() > kVersionMax)
        __builtin_trap();
    for (const moduleInfo& module : info->modules)
        if (module.name.size() > kNameMax || module.version.size() > kVersionMax) __builtin_trap();
    const versionInfo first = *info;

    // An exact copy of the header, so a read past it meets the sanitizer's red zone.
    const std::string& image = romHead();
    const size_t headSize = romLayout::get32(reinterpret_cast<const unsigned char*>(image.data()) + 4);
    std::string head = image.substr(0, headSize);
    const bool accepted = rom.checkRomHead(head.data(), static_cast<int>(head.size()));
    // The file is read again by the check; the same file gives the same names.
    info = rom.installedVersion();
    if (!info || info->name != first.name || info->oem != first.oem || info->version != first.version) __builtin_trap();
    const bool matches = info->name == "T28" && info->oem == "Zapro" && info->version != "28.72.0.1";
    if (accepted != matches) __builtin_trap();
    return 0;
}
