#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/entryIndex.h"
#include "zaproTranslator.h"

// The readers of the three configuration file formats: M7 ("#!version:" then key = value
// lines), M1 (ini sections of an ini file named by a "path" key) and M2 ("cfg:path"
// section headers). Each fills a list of dotted-key pairs in file order.

using cfgPair = std::pair<std::string, std::string>;
using cfgPairList = std::vector<cfgPair>;
// Beside a pair list, where the map found each pair's item (one per pair, same order).
using cfgMatchList = std::vector<zaproMatch>;

// The keys of a file the translator did not know: how many, and the first few names.
struct cfgUnknownKeys {
    size_t count = 0;
    std::vector<std::string> first;
};

// Builds the pair list of one file with memory bounded by what the map knows: a repeated
// setting keeps one entry (its first place, its last non-empty value, as applying each
// occurrence in turn would leave it); a resource, firmware or password key keeps one entry
// per distinct value, each being an operation of its own. Keys the translator does not know
// are counted, and the first few named, not kept.
class cfgPairCollector {
public:
    // expected: about how many entries are coming (room is made for them at once).
    explicit cfgPairCollector(cfgPairList& pairs, cfgMatchList* matches = nullptr, size_t expected = 0);
    void add(std::string_view key, std::string_view value);
    // One warning per unknown key for the first few, then their count.
    void logUnknown() const;
    const cfgUnknownKeys& unknown() const { return m_unknown; }

private:
    void push(std::string_view key, std::string_view value, const zaproMatch& match);

    cfgPairList& m_vPairs;
    cfgMatchList* m_pMatches;
    // The entries by identity: a setting by its key, any other by key and value.
    entryIndex m_settings, m_others;
    cfgUnknownKeys m_unknown;
};

// Lines longer than this are skipped in every format rather than held in memory whole.
constexpr size_t CFG_LINE_MAX = 64 * 1024;

// Detects the format and replaces pairs with the file's; true when at least one pair was
// read (a key the map does not know counts, though it is not kept). A byte-order mark in front of an M1/M2 file is removed from the file.
// unknown, when given, receives the keys the map did not know; md5, the file's MD5 (as
// md5OfFile gives it, empty when a read failed), computed while it is read; matches, where
// the map found each pair's item, so that applying it needs no second search.
bool readConfigFile(const char* path, bool& bM7, cfgPairList& pairs, cfgUnknownKeys* unknown = nullptr,
                    std::string* md5 = nullptr, cfgMatchList* matches = nullptr);
bool readM7File(const char* path, cfgPairList& pairs, cfgUnknownKeys* unknown = nullptr, std::string* md5 = nullptr,
                cfgMatchList* matches = nullptr);
bool readM1M2File(const char* path, cfgPairList& pairs, cfgUnknownKeys* unknown = nullptr,
                  std::string* md5 = nullptr, cfgMatchList* matches = nullptr);
