#include "binParser.h"

#include "msgIds.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "sysutil.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// Contact lists run to megabytes; nothing the phone keeps in XML is larger.
constexpr size_t kMaxXmlBytes = 16 * 1024 * 1024;
constexpr unsigned kMaxElementIndex = 1000;
// Deeper paths than any phone file has are refused rather than built.
constexpr size_t kMaxPathComponents = 64;
constexpr size_t kMaxListValue = 100;
constexpr int kMaxDialPlanRules = 100;
// A rule position beyond this is refused: each missing rule before it is created.
constexpr long kMaxRulePosition = 1000;
constexpr const char* kNullValue = "%NULL%";
// Far more than any key layout, dial list or contact list holds; a document of this many
// elements still fits the phone's memory.
constexpr int kDefaultMaxXmlElements = 100000;

// Element starts in the text: '<' followed by a name character. A cheap count that can
// only be high (a '<' in a comment or CDATA counts too), never low.
size_t countElementStarts(const std::string& text, size_t stopAbove) {
    size_t count = 0;
    for (size_t at = text.find('<'); at != std::string::npos && count <= stopAbove; at = text.find('<', at + 1)) {
        unsigned char next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (std::isalpha(next) || next == '_' || next == ':' || next >= 0x80) ++count;
    }
    return count;
}

bool readBoundedXml(const std::string& path, std::string& text) {
    if (!fsReadFile(path.c_str(), text, kMaxXmlBytes + 1) || text.size() > kMaxXmlBytes) return false;
    if (countElementStarts(text, binMaxXmlElements()) <= binMaxXmlElements()) return true;
    ZLOG(LOG_LEVEL_ERROR, "Too many XML elements in [%s]\n", path.c_str());
    return false;
}

std::vector<std::string> splitDots(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool allDigits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Element and attribute names go into the file as they are: only XML name characters,
// so that a hostile name cannot break the document for its readers.
bool isXmlName(const std::string& name) {
    if (name.empty()) return false;
    unsigned char first = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c >= 0x80)) return false;
    }
    return true;
}

pugi::xml_node childOrAppend(pugi::xml_node parent, const std::string& name) {
    pugi::xml_node child = parent.child(name.c_str());
    return child ? child : parent.append_child(name.c_str());
}

// The element a dotted path names below start; components after the first are created
// when missing. An empty result means no element (logged where the Part says so).
pugi::xml_node locateElement(pugi::xml_node start, const std::string& path) {
    if (path.find('.') == std::string::npos) return isXmlName(path) ? start.child(path.c_str()) : pugi::xml_node();
    std::vector<std::string> parts = splitDots(path);
    if (parts.size() > kMaxPathComponents || !isXmlName(parts[0])) {
        ZLOG(LOG_LEVEL_ERROR, "Invalid Element Path\n");
        return pugi::xml_node();
    }
    // A document has one top-level element: a second one would leave a file that no XML
    // reader takes, so a path naming another root finds nothing.
    pugi::xml_node current = start.type() == pugi::node_document ? start.child(parts[0].c_str())
                                                                  : childOrAppend(start, parts[0]);
    std::string name = parts[0];
    for (size_t i = 1; i < parts.size() && current; ++i) {
        const std::string& part = parts[i];
        if (allDigits(part)) {
            // Up to four digits are read; more than that is above the limit anyway.
            unsigned steps = part.size() > 4 ? kMaxElementIndex + 1 : 0;
            if (steps == 0)
                for (char c : part) steps = steps * 10 + static_cast<unsigned>(c - '0');
            if (steps > kMaxElementIndex) {
                ZLOG(LOG_LEVEL_ERROR, "Invalid Element Index\n");
                return pugi::xml_node();
            }
            for (unsigned n = 0; n < steps; ++n) {
                pugi::xml_node next = current.next_sibling(name.c_str());
                if (!next) {
                    pugi::xml_node parent = current.parent();
                    if (!parent) {
                        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
                        return pugi::xml_node();
                    }
                    next = parent.append_child(name.c_str());
                }
                current = next;
            }
        } else {
            if (!isXmlName(part)) {
                ZLOG(LOG_LEVEL_ERROR, "Invalid Element Path\n");
                return pugi::xml_node();
            }
            current = childOrAppend(current, part);
            name = part;
        }
    }
    return current;
}

// Element path and attribute of an item: a key "prefix::attr" extends the section's path.
void itemPlace(const zaproItem& item, std::string& path, std::string& attribute) {
    path = item.section;
    attribute = item.key;
    size_t sep = item.key.find("::");
    if (sep == std::string::npos) return;
    path = item.section + "." + item.key.substr(0, sep);
    attribute = item.key.substr(sep + 2);
}

// "/config/a/b.xml" -> "/phone/factory/a/b.xml"; empty when the path is not below
// "/config/" or leaves the factory directory.
std::string factoryPathOf(const std::string& path) {
    size_t at = path.find("/config/");
    if (at == std::string::npos) return std::string();
    std::string rest = path.substr(at + 7);
    if (("/" + rest + "/").find("/../") != std::string::npos) return std::string();
    return "/phone/factory" + rest;
}

// The factory value of the item's place, or "%NULL%" when there is none to take.
std::string factoryValue(const zaproItem& item, const std::string& path, const std::string& attribute) {
    std::string factory = factoryPathOf(item.path);
    if (factory.empty()) {
        ZLOG(LOG_LEVEL_ERROR, "config file %s error\n", item.path.c_str());
        return kNullValue;
    }
    pugi::xml_document doc;
    if (!binLoadXml(factory, doc)) {
        ZLOG(LOG_LEVEL_ERROR, "load xml file failed\n");
        return kNullValue;
    }
    pugi::xml_node element = locateElement(doc, path);
    if (!element) return kNullValue;
    return element.attribute(attribute.c_str()).value();
}

void setAttribute(pugi::xml_node element, const char* name, const std::string& value) {
    pugi::xml_attribute attr = element.attribute(name);
    if (!attr) attr = element.append_attribute(name);
    attr.set_value(value.c_str());
}

std::string withoutSpaces(const std::string& value) {
    std::string out;
    for (char c : value)
        if (c != ' ') out += c;
    return out;
}

// Next field up to ','; the last field takes the rest. Once a field is empty or the text
// ends, every later field stays empty.
class fieldReader {
public:
    explicit fieldReader(const std::string& text) : m_strText(text) {}
    std::string next(bool rest) {
        if (m_bDone) return std::string();
        size_t comma = rest ? std::string::npos : m_strText.find(',', m_nAt);
        std::string field = m_strText.substr(m_nAt, comma == std::string::npos ? std::string::npos : comma - m_nAt);
        m_nAt = comma == std::string::npos ? m_strText.size() : comma + 1;
        m_bDone = field.empty() || comma == std::string::npos;
        return field;
    }

private:
    const std::string& m_strText;
    size_t m_nAt = 0;
    bool m_bDone = false;
};

// Rule position of a list item: the decimal number its key begins with, 0 when it begins
// with none; one too long to read is beyond every limit.
long rulePosition(const std::string& key) {
    size_t at = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    size_t digits = 0;
    while (at + digits < key.size() && key[at + digits] >= '0' && key[at + digits] <= '9') ++digits;
    if (digits == 0) return 0;
    bool negative = key[0] == '-';
    if (digits > 9) return negative ? 0 : kMaxRulePosition + 1;
    long n = std::stol(key.substr(at, digits));
    return negative ? -n : n;
}

// One rule list (dial plan or dial-now) held in memory while a group is written.
class ruleList {
public:
    ruleList(const std::string& target, const char* root, std::vector<const char*> attributes, bool tellReplace)
        : m_strTarget(target), m_pRoot(root), m_vAttributes(std::move(attributes)), m_bTell(tellReplace) {}

    // Writes the values (one per attribute) into the rule at position; false when the
    // position is out of reach.
    bool write(long position, const std::vector<std::string>& values) {
        if (position > kMaxRulePosition) {
            ZLOG(LOG_LEVEL_ERROR, "Invalid rule position %ld\n", position);
            return false;
        }
        if (!load()) return false;
        pugi::xml_node root = m_doc.child(m_pRoot);
        pugi::xml_node rule = root.child("Data");
        for (long step = 1; step <= position; ++step) {
            if (!rule) rule = newRule(root);
            if (step == position) break;
            rule = rule.next_sibling("Data");
        }
        if (!rule) return false;
        for (size_t i = 0; i < m_vAttributes.size(); ++i) {
            rule.remove_attribute(m_vAttributes[i]);
            rule.append_attribute(m_vAttributes[i]).set_value(values[i].c_str());
        }
        m_bDirty = true;
        return true;
    }

    // True when rules were written and reached the disk.
    bool save() {
        if (!m_bDirty) return false;
        if (binSaveXml(m_strTarget, m_doc)) return true;
        ZLOG(LOG_LEVEL_ERROR, "Save xml file fail\n");
        return false;
    }

private:
    bool load() {
        if (m_bLoaded) return m_bUsable;
        m_bLoaded = true;
        m_bUsable = true;
        if (binLoadXml(m_strTarget, m_doc)) {
            if (m_doc.child(m_pRoot)) return true;
            // Well-formed, but some other list: not ours to replace.
            ZLOG(LOG_LEVEL_ERROR, "Root element of [%s] is not %s\n", m_strTarget.c_str(), m_pRoot);
            m_bUsable = false;
            return false;
        }
        // An unreadable list is started anew with the rules of this call only.
        if (m_bTell) {
            std::printf("load xml file failed , create a new one\n");
            std::fflush(stdout);
        }
        fsRemoveFile(m_strTarget.c_str());
        m_doc.reset();
        m_doc.append_child(m_pRoot);
        return true;
    }

    pugi::xml_node newRule(pugi::xml_node root) {
        pugi::xml_node rule = root.append_child("Data");
        for (const char* name : m_vAttributes) rule.append_attribute(name).set_value("");
        return rule;
    }

    std::string m_strTarget;
    const char* m_pRoot;
    std::vector<const char*> m_vAttributes;
    bool m_bTell;
    pugi::xml_document m_doc;
    bool m_bLoaded = false;
    bool m_bUsable = false;
    bool m_bDirty = false;
};

}  // namespace

size_t binMaxXmlElements() {
    int n = kobGetProfileInt(kSystemIni, kAutopSection, "nMaxXmlElements", kDefaultMaxXmlElements);
    return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(kDefaultMaxXmlElements);
}

bool binXmlWithinBounds(const std::string& path) {
    std::string text;
    return readBoundedXml(path, text);
}

bool binLoadXml(const std::string& path, pugi::xml_document& doc) {
    std::string text;
    if (!readBoundedXml(path, text)) return false;
    return static_cast<bool>(doc.load_buffer(text.data(), text.size()));
}

bool autoXmlParser::Check() {
    if (!CheckSpace()) return false;
    // Refused before it is installed: every later reader would build the whole document.
    return binXmlWithinBounds(m_strSourcePath);
}

bool binSaveXml(const std::string& path, const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "\t");
    return binWriteFile(path, out.str());
}

bool binWriteFile(const std::string& path, const std::string& data) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) sysMakeDirs(path.substr(0, slash).c_str());
    return fsWriteFileAtomic(path.c_str(), data);
}

bool autoXmlParser::Modify(const std::string& target, zaproItemGroup& items) {
    m_strTargetPath = target;
    if (!pathFileExist(target.c_str())) {
        ZLOG(LOG_LEVEL_ERROR, "%s no exist\n", target.c_str());
        return false;
    }
    pugi::xml_document doc;
    if (!binLoadXml(target, doc)) {
        ZLOG(LOG_LEVEL_ERROR, "Load xml file fail\n");
        return false;
    }
    std::vector<zaproItem*> applied;
    for (zaproItem* item : items) {
        if (!item) continue;
        std::string path, attribute;
        itemPlace(*item, path, attribute);
        if (item->value == kNullValue) item->value = factoryValue(*item, path, attribute);
        pugi::xml_node element = locateElement(doc, path);
        if (!element || !isXmlName(attribute)) continue;
        setAttribute(element, attribute.c_str(), item->value);
        item->changed = true;
        applied.push_back(item);
    }
    if (applied.empty()) return false;
    if (binSaveXml(target, doc)) return true;
    // Nothing reached the disk, so nothing counts as changed.
    ZLOG(LOG_LEVEL_ERROR, "Save xml file fail\n");
    for (zaproItem* item : applied) item->changed = false;
    return false;
}

bool autoContactParser::UpgradePost() {
    THREAD_ID gui = msgGetThreadByName("app_hxPhone");
    return msgSendMsgToThreadTimeoutEx(gui, MSG_CONTACTS_INSTALLED, 38, 4, 0, nullptr, 3000) == 0;
}

bool autoDialPlan::Modify(const std::string& target, zaproItemGroup& items) {
    if (target.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    m_strTargetPath = target;
    ruleList rules(target, "dialrule", {"Prefix", "Replace", "LineID"}, true);
    int written = 0;
    for (zaproItem* item : items) {
        if (written >= kMaxDialPlanRules) break;
        if (!item || item->value.size() >= kMaxListValue) continue;
        std::string value = withoutSpaces(item->value);
        fieldReader fields(value);
        std::string number = fields.next(false);
        char* end = nullptr;
        long n = std::strtol(number.c_str(), &end, 10);
        if (number.empty() || end == number.c_str() || *end != '\0' || n == 0) continue;
        std::string prefix = fields.next(false);
        std::string replace = fields.next(false);
        std::string line = fields.next(true);
        if (rules.write(rulePosition(item->key), {prefix, replace, line})) ++written;
    }
    return rules.save();
}

bool autoDialNow::Modify(const std::string& target, zaproItemGroup& items) {
    if (target.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    m_strTargetPath = target;
    ruleList rules(target, "dialnow", {"DialNowRule", "LineID"}, false);
    for (zaproItem* item : items) {
        if (!item || item->value.size() >= kMaxListValue) continue;
        std::string value = withoutSpaces(item->value);
        fieldReader fields(value);
        std::string rule = fields.next(false);
        std::string line = fields.next(true);
        rules.write(rulePosition(item->key), {rule, line});
    }
    return rules.save();
}
