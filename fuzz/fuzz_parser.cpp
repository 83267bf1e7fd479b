// A configuration file made from the input, read against a small map and grouped the way
// a run groups it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "autoParser.h"
#include "fuzzEnv.h"
#include "platform/files.h"
#include "translatorMap.h"
#include "zaproTranslator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool loaded = [] {
        fuzzenv::setUp();
        // The actions are only collected here, never run.
        fuzzenv::writeFile("/config/zaproTranslator.xml", translatorMapText("/tmp/actions.log"));
        return zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml");
    }();
    if (!loaded) __builtin_trap();
    fuzzenv::writeFile(kAutoCfgFile, std::string(reinterpret_cast<const char*>(data), size));
    autoParser parser;
    bool bM7 = false;
    parser.loadConfigFile(kAutoCfgFile, bM7);
    itemList group;
    size_t guard = 0;
    for (size_t pos = 0; pos < parser.pairs().size(); ++guard) {
        size_t next = parser.fillItems(pos, group);
        if (next <= pos && next < parser.pairs().size()) __builtin_trap();  // no progress
        pos = next;
        for (const auto& item : group) parser.collectActions(item->action);
        group.clear();
        if (guard > parser.pairs().size() + 1) __builtin_trap();
    }
    return 0;
}
