#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One provisioning item: where a configuration key lands and how it is applied.
struct zaproItem {
    std::string name;
    std::string kind;
    std::string fileType;
    std::string optType;
    std::string usage;
    std::string valueType;
    std::string indexMask;
    std::string range;
    std::string action;
    std::string path;
    std::string section;
    std::string key;
    std::string value;
    bool encrypt = false;
    bool changed = false;
    bool reboot = false;
    // Side files (path, content), written in order, that may be written only once the
    // item's actions have run; set by the resource upgrader for an item that has actions.
    std::vector<std::pair<std::string, std::string>> records;
};

struct zaproObject;

// Where a search found a key's item, so that the item is built later without searching
// again. It holds pointers into the map: it stands only while the map that gave it is
// loaded (generation); otherwise the build searches.
struct zaproMatch {
    static constexpr int kLevels = 4;
    const zaproObject* owner = nullptr;  // the item's object; the others are its parents
    long long itemIndex = 0;
    long long indexes[kLevels] = {};  // each object's index, innermost first
    uint64_t generation = 0;
    uint32_t item = 0;     // the item's place in the map's list of items
    uint8_t indexSet = 0;  // bit i: indexes[i] was given; bit kLevels: itemIndex was
    int depth = 0;         // more than kLevels: nesting too deep to keep, build by searching

    bool itemIndexed() const { return indexSet & (1u << kLevels); }
    bool levelIndexed(int i) const { return indexSet & (1u << i); }
};

// Maps dotted configuration keys to provisioning items and back, from the XML map.
class zaproTranslator {
public:
    virtual ~zaproTranslator();

    static zaproTranslator* getInstance();
    static void releaseInstance();
    // Loads the map into a fresh translator that replaces the instance only when the load
    // succeeds; otherwise the instance in use stays (an empty one when there was none).
    static bool reloadInstance(const char* path);

    bool loadTransData(const char* path);
    bool lookupItem(std::string_view dottedKey, zaproItem& out);
    // The same search without building the item: whether the map knows the key, and the
    // kind of its item.
    bool lookupKind(std::string_view dottedKey, std::string& kind, zaproMatch* match = nullptr);
    // The same, with the kind as the map holds it (nullptr for a key the map does not know).
    const std::string* lookupMatch(std::string_view dottedKey, zaproMatch& match);
    // The item of a key lookupKind found, from its match when that still stands.
    bool buildItem(std::string_view dottedKey, const zaproMatch* match, zaproItem& out);
    std::string lookupKey(const std::string& path, const std::string& section, const std::string& key);

private:
    zaproTranslator();
    static zaproTranslator* m_pInst;
    struct impl;
    std::unique_ptr<impl> m_pImpl;
};
