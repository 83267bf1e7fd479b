#pragma once
#include <string>
#include <utility>
#include <vector>

// The readers of the three configuration file formats: M7 ("#!version:" then key = value
// lines), M1 (ini sections of an ini file named by a "path" key) and M2 ("cfg:path"
// section headers). Each fills a list of dotted-key pairs in file order.

using cfgPair = std::pair<std::string, std::string>;
using cfgPairList = std::vector<cfgPair>;

// Detects the format and replaces pairs with the file's; true when at least one pair was
// read. A byte-order mark in front of an M1/M2 file is removed from the file.
bool readConfigFile(const char* path, bool& bM7, cfgPairList& pairs);
bool readM7File(const char* path, cfgPairList& pairs);
bool readM1M2File(const char* path, cfgPairList& pairs);
