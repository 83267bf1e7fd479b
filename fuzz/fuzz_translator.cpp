// Translator maps from outside (a server may send one) through the loader and the
// lookups: no crash, and a map that fails to load leaves the one in use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzEnv.h"
#include "zaproTranslator.h"

namespace {

const char* const kGoodMap = R"MAP(<?xml version="1.0"?>
<zaproTranslator><cfg>
  <object name="auto_provision" path="/config/system/system.ini" section="AutoProvision">
    <item name="server_url" key="strServerURL"/>
  </object>
</cfg></zaproTranslator>
)MAP";

const char* const kKeys[] = {"auto_provision.server_url", "account.1.label", "account.1.line.2.id", "a.b",
                             "ringtone.url", "security.user_password", "", ".", "account.99.label"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzzenv::setUp();
        fuzzenv::writeFile("/config/good.xml", kGoodMap);
        return zaproTranslator::reloadInstance("/config/good.xml");
    }();
    if (!ready) __builtin_trap();
    fuzzenv::writeFile("/config/fuzz.xml", std::string(reinterpret_cast<const char*>(data), size));
    bool loaded = zaproTranslator::reloadInstance("/config/fuzz.xml");
    zaproTranslator* map = zaproTranslator::getInstance();
    for (const char* key : kKeys) {
        zaproItem item;
        if (map->lookupItem(key, item)) map->lookupKey(item.path, item.section, item.key);
    }
    if (!loaded) {
        zaproItem item;
        if (!map->lookupItem("auto_provision.server_url", item)) __builtin_trap();  // the old map went
    } else if (!zaproTranslator::reloadInstance("/config/good.xml")) {
        __builtin_trap();
    }
    return 0;
}
