#include "zaproTranslator.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/entryIndex.h"
#include "platform/files.h"

// One "object" element of the map.
struct zaproObject {
    std::string kind;
    std::vector<zaproItem> items;
    std::vector<std::unique_ptr<zaproObject>> objects;
    std::string action;
    std::string indexMask;
    std::string range;
    std::string name;
    std::string path;
    std::string section;
    std::string note;
    bool reboot = false;
    const zaproObject* parent = nullptr;
    // the place of the first item in the map's list of items, in document order
    size_t firstItem = 0;
};

namespace {

constexpr size_t kMaxKey = 127;
// The most items and objects the objects of one name may hold for their keys to be spelled.
constexpr size_t kSpelledMax = 1024;
constexpr const char* kRootName = "zaproTranslator";

// An index found by a lookup; set is false when the part matched had no index.
struct foundIndex {
    bool set = false;
    long long value = 0;
};

bool readRange(const std::string& range, int& lo, int& hi) {
    return !range.empty() && std::sscanf(range.c_str(), "%d-%d", &lo, &hi) == 2;
}

// Key numbers count from 1; the range gives the first ini number. Without a range the
// number is taken as it stands.
bool indexFromText(std::string_view text, const std::string& range, long long& index) {
    long long n = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < INT32_MAX; ++i)
        n = n * 10 + (text[i] - '0');
    int lo = 0, hi = 0;
    if (!readRange(range, lo, hi)) {
        index = n;
        return true;
    }
    if (n < 1 || n > static_cast<long long>(hi) - lo + 1) return false;
    index = lo + n - 1;
    return true;
}

void replaceIndexMask(std::string& text, const std::string& mask, long long index) {
    if (text.empty() || mask.empty() || text.find(mask) == std::string::npos) return;
    const std::string number = std::to_string(index);
    if (mask == number) return;
    // Restarting from the front is only safe when the number cannot recreate the mask.
    const bool restart = number.find(mask) == std::string::npos;
    size_t pos = text.find(mask);
    while (pos != std::string::npos) {
        text.replace(pos, mask.size(), number);
        pos = text.find(mask, restart ? 0 : pos + number.size());
    }
}

std::string attr(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }
bool flagAttr(const pugi::xml_node& node, const char* name) { return attr(node, name) == "1"; }

zaproItem readItem(const pugi::xml_node& node) {
    zaproItem item;
    item.name = attr(node, "name");
    item.fileType = attr(node, "fileType");
    item.optType = attr(node, "optType");
    item.usage = attr(node, "usage");
    item.valueType = attr(node, "valueType");
    item.action = attr(node, "action");
    item.indexMask = attr(node, "indexMask");
    item.range = attr(node, "range");
    item.path = attr(node, "path");
    item.section = attr(node, "section");
    item.key = attr(node, "key");
    item.encrypt = flagAttr(node, "encrypt");
    item.reboot = flagAttr(node, "reboot");
    return item;
}

std::unique_ptr<zaproObject> parseObjectElem(const pugi::xml_node& node, const std::string& kind) {
    auto obj = std::make_unique<zaproObject>();
    obj->kind = kind;
    obj->name = attr(node, "name");
    obj->path = attr(node, "path");
    obj->section = attr(node, "section");
    obj->note = attr(node, "note");
    obj->indexMask = attr(node, "indexMask");
    obj->range = attr(node, "range");
    obj->action = attr(node, "action");
    obj->reboot = flagAttr(node, "reboot");
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const std::string childName = child.name();
        if (childName == "object") {
            obj->objects.push_back(parseObjectElem(child, kind));
            obj->objects.back()->parent = obj.get();
        }
        else if (childName == "item")
            obj->items.push_back(readItem(child));
    }
    return obj;
}

std::pair<std::string_view, std::string_view> splitFirst(std::string_view text, bool& hasDot) {
    size_t dot = text.find('.');
    hasDot = dot != std::string_view::npos;
    if (!hasDot) return {text, std::string_view()};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

enum class itemMatch { found, notFound, invalid };

// A search of the map builds the item only when out is given; found names the map's item
// and the object that holds it either way. The key's parts are views: a search allocates
// nothing.
struct itemFound {
    const zaproItem* item = nullptr;
    const zaproObject* owner = nullptr;
};

void indexItem(zaproItem& out, const zaproItem& item, long long index) {
    replaceIndexMask(out.key, item.indexMask, index);
    replaceIndexMask(out.path, item.indexMask, index);
    replaceIndexMask(out.section, item.indexMask, index);
}

uint32_t placeOf(const zaproObject& obj, const zaproItem& item) {
    return static_cast<uint32_t>(obj.firstItem + static_cast<size_t>(&item - obj.items.data()));
}

itemMatch matchItem(const zaproObject& obj, std::string_view text, zaproItem* out, itemFound& found,
                    zaproMatch* rec) {
    size_t dot = text.rfind('.');
    const bool hasDot = dot != std::string_view::npos;
    const std::string_view front = hasDot ? text.substr(0, dot) : text;
    const std::string_view last = hasDot ? text.substr(dot + 1) : std::string_view();
    for (const zaproItem& item : obj.items) {
        if (item.indexMask.empty()) {
            if (item.name != text) continue;
            found = {&item, &obj};
            if (rec) *rec = zaproMatch{nullptr, 0, {}, 0, placeOf(obj, item)};
            if (out) *out = item;
            return itemMatch::found;
        }
        if (!hasDot || item.name != front) continue;
        long long index = 0;
        if (!indexFromText(last, item.range, index)) return itemMatch::invalid;
        found = {&item, &obj};
        if (rec) *rec = zaproMatch{nullptr, index, {}, 0, placeOf(obj, item), 1u << zaproMatch::kLevels};
        if (!out) return itemMatch::found;
        *out = item;
        indexItem(*out, item, index);
        return itemMatch::found;
    }
    return itemMatch::notFound;
}

// Applies one object of the chain, in place: the search's strings are copied only where
// the object adds to them.
void finishItem(const zaproObject& obj, const foundIndex& index, zaproItem& item) {
    const bool bIndex = index.set && !obj.indexMask.empty();
    if (bIndex) {
        for (std::string* text : {&item.action, &item.path, &item.section})
            replaceIndexMask(*text, obj.indexMask, index.value);
    }
    if (!obj.action.empty() && !bIndex) {
        item.action.insert(0, obj.action);
    } else if (!obj.action.empty()) {
        std::string action = obj.action;
        replaceIndexMask(action, obj.indexMask, index.value);
        item.action.insert(0, action);
    }
    if (item.kind.empty()) item.kind = obj.kind;
    for (auto field : {std::make_pair(&zaproItem::path, &zaproObject::path),
                       std::make_pair(&zaproItem::section, &zaproObject::section)}) {
        std::string& text = item.*field.first;
        if (!text.empty()) continue;
        text = obj.*field.second;
        if (bIndex) replaceIndexMask(text, obj.indexMask, index.value);
    }
    if (obj.reboot) item.reboot = true;
}

void finishItem(const zaproObject& obj, const foundIndex& index, zaproItem* out) {
    if (out) finishItem(obj, index, *out);
}

// Each object of the chain, innermost first, as the search leaves it.
void keepLevel(zaproMatch* rec, const zaproObject& obj, const foundIndex& index) {
    if (!rec) return;
    if (rec->depth == 0) rec->owner = &obj;
    if (rec->depth < zaproMatch::kLevels) {
        rec->indexes[rec->depth] = index.value;
        if (index.set) rec->indexSet |= static_cast<uint8_t>(1u << rec->depth);
    }
    ++rec->depth;
}

bool matchObject(const zaproObject& obj, std::string_view text, zaproItem* out, itemFound& found,
                 zaproMatch* rec) {
    bool hasDot = false;
    auto parts = splitFirst(text, hasDot);
    foundIndex index;
    std::string_view remainder = text;
    if (hasDot && !obj.indexMask.empty()) {
        if (!indexFromText(parts.first, obj.range, index.value)) return false;
        index.set = true;
        remainder = parts.second;
    }
    if (!obj.items.empty()) {
        itemMatch match = matchItem(obj, remainder, out, found, rec);
        if (match == itemMatch::invalid) return false;
        if (match == itemMatch::found) {
            finishItem(obj, index, out);
            keepLevel(rec, obj, index);
            return true;
        }
    }
    if (obj.objects.empty()) return false;
    auto sub = splitFirst(remainder, hasDot);
    const std::string_view tail = hasDot ? sub.second : remainder;
    for (const auto& nested : obj.objects) {
        if (nested->name != sub.first || !matchObject(*nested, tail, out, found, rec)) continue;
        finishItem(obj, index, out);
        keepLevel(rec, obj, index);
        return true;
    }
    return false;
}

// A pattern with the mask stands for any number of one to ten digits there.
bool matchIndexed(const std::string& mask, const std::string& range, const std::string& pattern,
                  const std::string& text, foundIndex& index) {
    index = foundIndex();
    size_t at = mask.empty() ? std::string::npos : pattern.find(mask);
    if (at == std::string::npos) return pattern == text;
    const std::string prefix = pattern.substr(0, at);
    const std::string suffix = pattern.substr(at + mask.size());
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    size_t pos = prefix.size(), digits = 0;
    long long value = 0;
    while (pos < text.size() && digits < 10 && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || text.compare(pos, std::string::npos, suffix) != 0) return false;
    int lo = 0, hi = 0;
    if (readRange(range, lo, hi) && (value < lo || value > hi)) return false;
    index.set = true;
    index.value = value;
    return true;
}

// The key number of an ini number: the inverse of indexFromText.
std::string keyNumber(long long value, const std::string& range) {
    int lo = 0, hi = 0;
    if (!readRange(range, lo, hi)) return "." + std::to_string(value);
    return "." + std::to_string(value - lo + 1);
}

// The pattern of one of path/section: the item's, else the object's, else the parent's.
struct patternSource {
    const std::string* pattern = nullptr;
    const std::string* mask = nullptr;
    const std::string* range = nullptr;
};

patternSource choosePattern(const zaproItem& item, const zaproObject& obj, const zaproObject* parent,
                            std::string zaproItem::*itemField, std::string zaproObject::*objField) {
    if (!(item.*itemField).empty()) return {&(item.*itemField), &item.indexMask, &item.range};
    if (!(obj.*objField).empty()) return {&(obj.*objField), &obj.indexMask, &obj.range};
    if (parent) return {&(parent->*objField), &parent->indexMask, &parent->range};
    return {};
}

std::string withPrefix(const std::string& pattern, const std::string& path, const char* prefix) {
    const std::string p(prefix);
    if (pattern.compare(0, p.size(), p) == 0 && path.compare(0, p.size(), p) != 0) return p + path;
    return path;
}

bool reverseItem(const zaproItem& item, const zaproObject& obj, const zaproObject* parent,
                 const std::string& path, const std::string& section, const std::string& key,
                 std::string& result) {
    foundIndex index;
    patternSource src = choosePattern(item, obj, parent, &zaproItem::path, &zaproObject::path);
    if (!src.pattern) return false;
    const bool skipPath = (obj.kind == "bin" || obj.kind == "rom") && !item.key.empty();
    if (!skipPath) {
        std::string given = path;
        if (!src.pattern->empty() && src.pattern->back() == '/') given = given.substr(0, given.rfind('/') + 1);
        given = withPrefix(*src.pattern, given, "/plovant");
        given = withPrefix(*src.pattern, given, "/phone");
        if (!matchIndexed(*src.mask, *src.range, *src.pattern, given, index)) return false;
    }
    result = parent ? parent->name : obj.name;
    if (index.set) result += keyNumber(index.value, *src.range);

    if (section.empty()) {
        result += "." + item.name;
        return true;
    }
    src = choosePattern(item, obj, parent, &zaproItem::section, &zaproObject::section);
    if (!src.pattern || !matchIndexed(*src.mask, *src.range, *src.pattern, section, index)) return false;
    if (parent) result += "." + obj.name;
    if (index.set) result += keyNumber(index.value, *src.range);

    if (key.empty()) {
        result += "." + item.name;
        return true;
    }
    if (!matchIndexed(item.indexMask, item.range, item.key, key, index)) return false;
    result += "." + item.name;
    if (index.set) result += keyNumber(index.value, item.range);
    return true;
}

bool reverseObject(const zaproObject& obj, const zaproObject* parent, const std::string& path,
                   const std::string& section, const std::string& key, std::string& result) {
    for (const zaproItem& item : obj.items)
        if (reverseItem(item, obj, parent, path, section, key, result)) return true;
    for (const auto& nested : obj.objects)
        if (reverseObject(*nested, &obj, path, section, key, result)) return true;
    return false;
}

// Every load gets a number of its own: a match names the load it points into.
uint64_t nextGeneration() {
    static uint64_t next = 0;
    return ++next;
}

}  // namespace

// The keys the map spells out in full (object and item names, no index) with what the
// search finds for each, found with one hash of the key. A search depends on the key alone,
// so a key found here gives what walking the map gives.
class spelledKeys {
public:
    void add(std::string_view key, const zaproMatch& match) {
        const size_t hash = entryIndex::hashOf(key);
        if (find(key, hash)) return;
        m_index.insert(hash, static_cast<uint32_t>(m_vEntries.size()));
        m_vEntries.push_back({static_cast<uint32_t>(m_strNames.size()), static_cast<uint32_t>(key.size()), match});
        m_strNames.append(key);
    }
    const zaproMatch* find(std::string_view key) const { return find(key, entryIndex::hashOf(key)); }
    void clear() {
        m_index.clear();
        m_vEntries.clear();
        m_strNames.clear();
    }

private:
    struct entry {
        uint32_t at, size;
        zaproMatch match;
    };
    const zaproMatch* find(std::string_view key, size_t hash) const {
        const uint32_t pos = m_index.find(hash, [&](uint32_t i) {
            const entry& e = m_vEntries[i];
            return std::string_view(m_strNames).substr(e.at, e.size) == key;
        });
        return pos == entryIndex::none ? nullptr : &m_vEntries[pos].match;
    }

    entryIndex m_index;
    std::vector<entry> m_vEntries;
    std::string m_strNames;
};

struct zaproTranslator::impl {
    uint64_t generation = nextGeneration();
    std::vector<std::unique_ptr<zaproObject>> objects;
    // Top-level objects by name (views of their own names), in document order.
    std::unordered_map<std::string_view, std::vector<const zaproObject*>> byName;
    spelledKeys spelled;
    std::vector<zaproItem> finished;  // every item of the map as built without an index
    // Each item's kind, as a place in a short list: read for every key of a file.
    std::vector<std::string> kinds;
    std::vector<uint32_t> itemKinds;

    void add(std::unique_ptr<zaproObject> obj) {
        byName[obj->name].push_back(obj.get());
        objects.push_back(std::move(obj));
    }
    void clear() {
        spelled.clear();
        finished.clear();
        kinds.clear();
        itemKinds.clear();
        byName.clear();
        objects.clear();
        generation = nextGeneration();
    }
    // What the search finds for the key, from the map's objects one by one.
    bool walk(std::string_view key, zaproItem* out, zaproMatch* match) const {
        bool hasDot = false;
        auto parts = splitFirst(key, hasDot);
        if (!hasDot) return false;
        auto it = byName.find(parts.first);
        if (it == byName.end()) return false;
        for (const zaproObject* obj : it->second) {
            itemFound found;
            if (matchObject(*obj, parts.second, out, found, match)) return true;
        }
        return false;
    }
    bool find(std::string_view key, zaproMatch& match) const {
        key = key.substr(0, kMaxKey);
        if (const zaproMatch* known = spelled.find(key))
            match = *known;
        else if (!walk(key, nullptr, &match))
            return false;
        match.generation = generation;
        return true;
    }
    // The innermost object gives its kind to an item without one, as the built item has it.
    const std::string* kindOf(const zaproMatch& match) const { return &kinds[itemKinds[match.item]]; }
    // Once per load: the map's list of items, each as a search builds it when no index is
    // set along the chain (most keys), then the keys spelled out.
    void prepare() {
        for (const auto& obj : objects) finish(*obj);
        std::unordered_map<std::string_view, uint32_t> known;
        for (const zaproItem& item : finished) {
            auto it = known.emplace(item.kind, static_cast<uint32_t>(known.size())).first;
            if (it->second == kinds.size()) kinds.push_back(item.kind);
            itemKinds.push_back(it->second);
        }
        // A spelled key costs a walk through every object of its name: names whose objects
        // hold more than a few entries are left to the walk, so that loading stays linear.
        std::unordered_map<std::string_view, size_t> sizes;
        for (const auto& obj : objects) sizes[obj->name] += entriesBelow(*obj);
        std::string key;
        for (const auto& obj : objects)
            if (sizes[obj->name] <= kSpelledMax) spell(*obj, key);
    }
    static size_t entriesBelow(const zaproObject& obj) {
        size_t size = obj.items.size() + obj.objects.size();
        for (const auto& nested : obj.objects) size += entriesBelow(*nested);
        return size;
    }
    void finish(zaproObject& obj) {
        obj.firstItem = finished.size();
        for (const zaproItem& item : obj.items) {
            finished.push_back(item);
            for (const zaproObject* o = &obj; o; o = o->parent) finishItem(*o, foundIndex(), finished.back());
            finished.back().value.clear();
        }
        for (const auto& nested : obj.objects) finish(*nested);
    }
    void spell(const zaproObject& obj, std::string& key) {
        const size_t at = key.size();
        key += obj.name;
        for (const zaproItem& item : obj.items) {
            key += '.';
            key += item.name;
            zaproMatch match;
            if (key.size() <= kMaxKey && walk(key, nullptr, &match)) spelled.add(key, match);
            key.resize(at + obj.name.size());
        }
        key += '.';
        for (const auto& nested : obj.objects) spell(*nested, key);
        key.resize(at);
    }
};

namespace {

// A copy of an item of the map: most of its texts are empty, and an empty one costs no copy.
struct itemFields {
    std::string texts[13];
    bool flags[3];
    decltype(zaproItem::records) records;
};
static_assert(sizeof(itemFields) == sizeof(zaproItem), "copyItem copies each field of zaproItem");

void copyItem(const zaproItem& from, zaproItem& to) {
    for (auto field : {&zaproItem::name, &zaproItem::kind, &zaproItem::fileType, &zaproItem::optType,
                       &zaproItem::usage, &zaproItem::valueType, &zaproItem::indexMask, &zaproItem::range,
                       &zaproItem::action, &zaproItem::path, &zaproItem::section, &zaproItem::key,
                       &zaproItem::value}) {
        if ((from.*field).empty())
            (to.*field).clear();
        else
            to.*field = from.*field;
    }
    to.encrypt = from.encrypt;
    to.changed = from.changed;
    to.reboot = from.reboot;
    if (from.records.empty())
        to.records.clear();
    else
        to.records = from.records;
}

// The search's own steps, replayed: the item, its index, then each object outwards; false
// when the chain was too deep to keep.
bool replay(const std::vector<zaproItem>& items, const zaproMatch& match, zaproItem& out) {
    if (!match.owner || match.depth < 1 || match.depth > zaproMatch::kLevels) return false;
    if (match.indexSet == 0) {
        copyItem(items[match.item], out);
        return true;
    }
    const zaproObject& owner = *match.owner;
    const zaproItem& item = owner.items[match.item - owner.firstItem];
    copyItem(item, out);
    if (match.itemIndexed()) indexItem(out, item, match.itemIndex);
    const zaproObject* obj = &owner;
    for (int i = 0; i < match.depth; ++i, obj = obj->parent)
        finishItem(*obj, foundIndex{match.levelIndexed(i), match.indexes[i]}, out);
    out.value.clear();
    return true;
}

}  // namespace

zaproTranslator* zaproTranslator::m_pInst = nullptr;

zaproTranslator::zaproTranslator() : m_pImpl(std::make_unique<impl>()) {}
zaproTranslator::~zaproTranslator() = default;

zaproTranslator* zaproTranslator::getInstance() {
    if (!m_pInst) m_pInst = new zaproTranslator();
    return m_pInst;
}

void zaproTranslator::releaseInstance() {
    delete m_pInst;
    m_pInst = nullptr;
}

bool zaproTranslator::reloadInstance(const char* path) {
    std::unique_ptr<zaproTranslator> fresh(new zaproTranslator());
    if (!fresh->loadTransData(path)) {
        getInstance();
        return false;
    }
    delete m_pInst;
    m_pInst = fresh.release();
    return true;
}

bool zaproTranslator::loadTransData(const char* path) {
    if (!path) return false;
    std::string text;
    pugi::xml_document doc;
    if (!fsReadFile(path, text) || !doc.load_buffer(text.data(), text.size())) {
        std::printf("failed to load file [%s]! \n", path);
        return false;
    }
    pugi::xml_node root = doc.child(kRootName);
    if (!root) {
        std::printf("no root elem [%s]! \n", kRootName);
        return false;
    }
    m_pImpl->clear();
    for (pugi::xml_node group = root.first_child(); group; group = group.next_sibling()) {
        if (group.type() != pugi::node_element) continue;
        const std::string kind = group.name();
        for (pugi::xml_node node = group.child("object"); node; node = node.next_sibling()) {
            if (node.type() == pugi::node_element) m_pImpl->add(parseObjectElem(node, kind));
        }
    }
    m_pImpl->prepare();
    return true;
}

bool zaproTranslator::lookupItem(std::string_view dottedKey, zaproItem& out) {
    zaproMatch match;
    if (!m_pImpl->find(dottedKey, match)) return false;
    if (replay(m_pImpl->finished, match, out)) return true;
    zaproItem item;
    if (!m_pImpl->walk(dottedKey.substr(0, kMaxKey), &item, nullptr)) return false;
    item.value.clear();
    out = std::move(item);
    return true;
}

bool zaproTranslator::lookupKind(std::string_view dottedKey, std::string& kind, zaproMatch* match) {
    zaproMatch found;
    if (!m_pImpl->find(dottedKey, found)) return false;
    kind = *m_pImpl->kindOf(found);
    if (match) *match = found;
    return true;
}

const std::string* zaproTranslator::lookupMatch(std::string_view dottedKey, zaproMatch& match) {
    return m_pImpl->find(dottedKey, match) ? m_pImpl->kindOf(match) : nullptr;
}

bool zaproTranslator::buildItem(std::string_view dottedKey, const zaproMatch* match, zaproItem& out) {
    if (match && match->generation == m_pImpl->generation && replay(m_pImpl->finished, *match, out)) return true;
    return lookupItem(dottedKey, out);
}

std::string zaproTranslator::lookupKey(const std::string& path, const std::string& section, const std::string& key) {
    if (path.empty()) return std::string();
    std::string result;
    for (const auto& obj : m_pImpl->objects)
        if (reverseObject(*obj, nullptr, path, section, key, result)) return result;
    return std::string();
}
