// Key layout files (line keys, memory keys, an expansion module's keys) converted into the
// ini sections the phone reads its keys from: no crash, and the output stays an ini file
// whose sections hold only the three key fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binParser.h"
#include "fuzzEnv.h"
#include "platform/settingsIni.h"

namespace {
const char* const kTypes[] = {"line_key", "memory_key", "Extkey"};
const char* const kTargets[] = {"/config/user/linekey.xml", "/config/user/memkey.xml", "/config/user/exp1.xml"};
}

// First byte picks the kind, the rest is the layout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    if (size == 0) return 0;
    size_t kind = data[0] % 3;
    fsRemoveFile("/config/user/hxPhone.ini");
    fsRemoveFile("/config/user/Kpx70_00000000000002.cfg");
    // Written in place: the layout is only read back, and a replacement per input costs renames.
    fuzzenv::writeFile(kTargets[kind], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::unique_ptr<autoBinParser> parser = createBinParser("xml", kTypes[kind]);
    parser->m_strTargetPath = kTargets[kind];
    parser->m_strSourcePath = "/tmp/layout.xml";
    parser->UpgradePost();
    for (const char* out : {"/config/user/hxPhone.ini", "/config/user/Kpx70_00000000000002.cfg"}) {
        std::string text;
        if (!fsReadFile(out, text)) continue;
        iniLines lines;
        lines.parse(text);
        for (const auto& section : lines.sections())
            for (const auto& entry : section.entries)
                if (entry.key != "Value" && entry.key != "Line" && entry.key != "DKtype") __builtin_trap();
    }
    return 0;
}
