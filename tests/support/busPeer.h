#pragma once
#include <string>
#include <vector>

#include "process.h"
#include "testRoot.h"

// Waits (real time, bounded) until a phone path exists, e.g. a bus endpoint.
bool waitForPhonePath(const testRoot& root, const std::string& phonePath, int timeoutMs = 5000);

// Another application of the phone on the bus: `zaprctl peer NAME`, answering synchronous
// messages with the given "id=value" replies and logging what it receives to logPhonePath
// (none when empty); its output goes to outPhonePath (nowhere when empty). True once its
// endpoint is there. An empty env runs it in the root.
bool startBusPeer(childProcess& peer, const testRoot& root, const std::string& name,
                  const std::vector<std::string>& replies, const std::vector<std::string>& env = {},
                  const std::string& logPhonePath = "", const std::string& outPhonePath = "",
                  const std::vector<std::string>& options = {});

// The daemon with args, its output in "/daemon.out" of the root; true once its endpoint
// is there. An empty env runs it in the root.
bool startDaemon(childProcess& daemon, const testRoot& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});

// `zaprctl ARGS...` run to its end: its exit status and what it printed.
int runZaprctl(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* out = nullptr,
               int timeoutMs = 20000);
