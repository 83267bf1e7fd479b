#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A hash index of the places 0..n-1 of a list kept elsewhere: the list's own entries are
// the keys, so an entry is never copied into the index. One flat array, open addressing;
// the caller's predicate tells whether the entry at a place is the one looked for.
class positionIndex {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Room for n places without growing.
    void reserve(size_t n) {
        size_t size = 16;
        while (size < 2 * n) size *= 2;
        if (size > m_vSlots.size()) rehash(size);
    }
    template <class Same>
    size_t find(size_t hash, Same same) const {
        if (m_vSlots.empty()) return npos;
        const uint32_t tag = tagOf(hash);
        for (size_t i = tag & (m_vSlots.size() - 1);; i = (i + 1) & (m_vSlots.size() - 1)) {
            const uint64_t slot = m_vSlots[i];
            if (slot == 0) return npos;
            const size_t pos = static_cast<uint32_t>(slot) - 1;
            if (slot >> 32 == tag && same(pos)) return pos;
        }
    }
    // pos must fit in 32 bits (a list that long does not fit a phone's memory anyway).
    void insert(size_t hash, size_t pos) {
        if (2 * (m_nUsed + 1) > m_vSlots.size()) rehash(m_vSlots.empty() ? 16 : 2 * m_vSlots.size());
        place((static_cast<uint64_t>(tagOf(hash)) << 32) | (static_cast<uint32_t>(pos) + 1));
        ++m_nUsed;
    }
    void clear() {
        m_vSlots.clear();
        m_nUsed = 0;
    }

private:
    static uint32_t tagOf(size_t hash) {
        const uint64_t h = static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
        return static_cast<uint32_t>(h >> 32);
    }
    void place(uint64_t slot) {
        size_t i = static_cast<uint32_t>(slot >> 32) & (m_vSlots.size() - 1);
        while (m_vSlots[i] != 0) i = (i + 1) & (m_vSlots.size() - 1);
        m_vSlots[i] = slot;
    }
    void rehash(size_t size) {
        std::vector<uint64_t> old(size, 0);
        old.swap(m_vSlots);
        for (uint64_t slot : old)
            if (slot != 0) place(slot);
    }

    std::vector<uint64_t> m_vSlots;  // tag << 32 | place + 1; 0 is empty
    size_t m_nUsed = 0;
};
