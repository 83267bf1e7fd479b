// Element-path edits and rule lists over hostile XML files and items: no crash, and
// whatever is saved is XML that loads again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <pugixml.hpp>

#include "binParser.h"
#include "fuzzEnv.h"

namespace {

std::string nextLine(const std::string& text, size_t& at) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    return line;
}

// A file the edit rewrote must load.
void mustLoad(const char* path, const std::string& before) {
    std::string saved;
    if (!fsReadFile(path, saved) || saved == before) return;
    pugi::xml_document doc;
    if (!saved.empty() && !doc.load_buffer(saved.data(), saved.size())) __builtin_trap();
}

}  // namespace

// Input: section line, key line, value line, then the XML file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    zaproItem item;
    item.section = nextLine(text, at);
    item.key = nextLine(text, at);
    item.value = nextLine(text, at);
    item.path = "/config/data/fuzz.xml";
    const std::string xml = text.substr(at);
    zaproItemGroup group{&item};
    for (const char* type : {"", "dialplan", "dialnow"}) {
        fuzzenv::writeFile("/config/data/fuzz.xml", xml);
        createBinParser("xml", type)->Modify("/config/data/fuzz.xml", group);
        mustLoad("/config/data/fuzz.xml", xml);
    }
    return 0;
}
