#pragma once
// What the zaprctl commands share: their exit codes, and the commands kept in files of
// their own (tools/zaprctl<Name>.cpp).
#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoReceiver = 2;
constexpr int kExitUsage = 64;

int zaprctlReport(const std::vector<std::string>& args);
int zaprctlWatch(const std::vector<std::string>& args);
