#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// An open-addressing table of entry numbers for an index whose keys live in the entries
// themselves: a lookup builds no key and an insert allocates nothing but the table.
class entryIndex {
public:
    static constexpr uint32_t none = UINT32_MAX;
    static size_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }
    static size_t combine(size_t a, size_t b) { return a ^ (b + 0x9e3779b9u + (a << 6) + (a >> 2)); }

    // The entry whose key same() accepts, else none.
    template <class Same>
    uint32_t find(size_t hash, Same same) const {
        if (m_vSlots.empty()) return none;
        const size_t mask = m_vSlots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const slot& s = m_vSlots[i];
            if (s.entry == none) return none;
            if (s.hash == static_cast<uint32_t>(hash) && same(s.entry)) return s.entry;
        }
    }
    void insert(size_t hash, uint32_t entry);  // the key must not be in the table yet
    void reserve(size_t entries);
    size_t size() const { return m_nUsed; }
    void erase(size_t hash, uint32_t entry);
    void clear();

private:
    struct slot {
        uint32_t hash = 0;  // the low half is all a mask takes
        uint32_t entry = none;
    };
    void place(size_t hash, uint32_t entry);
    void resize(size_t slots);

    std::vector<slot> m_vSlots;  // a power of two long, at most half full
    size_t m_nUsed = 0;
};
