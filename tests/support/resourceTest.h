#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binParser.h"
#include "loggedRootTest.h"

// Items and the group of pointers a parser takes.
struct itemGroup {
    explicit itemGroup(std::vector<zaproItem> list) : items(std::move(list)) {
        for (zaproItem& item : items) group.push_back(&item);
    }
    itemGroup(const itemGroup&) = delete;
    itemGroup& operator=(const itemGroup&) = delete;

    std::vector<zaproItem> items;
    zaproItemGroup group;
};

inline zaproItem xmlItem(const std::string& section, const std::string& key, const std::string& value,
                         const std::string& path = "") {
    zaproItem item;
    item.kind = "bin";
    item.section = section;
    item.key = key;
    item.value = value;
    item.path = path;
    return item;
}

// A phone root with its system log, for the resource parser tests.
class resourceTest : public loggedRootTest {
protected:
    // The model the phone reports: its hardware version's first field.
    void setDeviceId(int id) const { root.write("/proc/hwversion", std::to_string(id) + ".0.0.0.0.0.0\n"); }
};
