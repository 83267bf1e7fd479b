/*
 * The table is searched by linear probing: the low bits of a hash pick a home slot, and a walk
 * goes on from there, wrapping at the end, until it meets the entry or an empty slot. Growing
 * before the table is more than half full keeps an empty slot there to stop the walk. Slots store
 * the hash, so a resize places the entries again without their keys.
 */
#include "platform/entryIndex.h"

#include <algorithm>

void entryIndex::place(size_t hash, uint32_t entry) {
    const size_t mask = m_vSlots.size() - 1;
    size_t i = hash & mask;
    while (m_vSlots[i].entry != none) i = (i + 1) & mask;
    m_vSlots[i] = slot{static_cast<uint32_t>(hash), entry};
}

void entryIndex::resize(size_t slots) {
    std::vector<slot> old(slots);
    old.swap(m_vSlots);
    for (const slot& s : old)
        if (s.entry != none) place(s.hash, s.entry);
}

void entryIndex::reserve(size_t entries) {
    size_t slots = std::max<size_t>(16, m_vSlots.size());
    while (slots < entries * 2) slots *= 2;
    if (slots > m_vSlots.size()) resize(slots);
}

void entryIndex::insert(size_t hash, uint32_t entry) {
    // With 16 slots the ninth insert finds (8 + 1) * 2 = 18 > 16 and doubles to 32; an empty table
    // starts at 16.
    if ((m_nUsed + 1) * 2 > m_vSlots.size()) resize(std::max<size_t>(16, m_vSlots.size() * 2));
    place(hash, entry);
    ++m_nUsed;
}

// Later slots of the same run move back into the gap, so that no search stops short.
void entryIndex::erase(size_t hash, uint32_t entry) {
    if (m_vSlots.empty()) return;
    const size_t mask = m_vSlots.size() - 1;
    size_t gap = hash & mask;
    while (m_vSlots[gap].entry != entry) {
        if (m_vSlots[gap].entry == none) return;
        gap = (gap + 1) & mask;
    }
    // Example: homes 3, 3, 4 sit in slots 3, 4, 5. Erasing slot 3 moves slot 4 into 3, then slot 5
    // into 4, and slot 5 is emptied.
    for (size_t j = (gap + 1) & mask; m_vSlots[j].entry != none; j = (j + 1) & mask) {
        const size_t home = m_vSlots[j].hash & mask;
        // j stays when its home lies cyclically in (gap, j].
        const bool stays = gap < j ? (home > gap && home <= j) : (home > gap || home <= j);
        if (stays) continue;
        m_vSlots[gap] = m_vSlots[j];
        gap = j;
    }
    m_vSlots[gap] = slot{};
    --m_nUsed;
}

void entryIndex::clear() {
    std::vector<slot>().swap(m_vSlots);
    m_nUsed = 0;
}
