#pragma once
#include <string>
#include <vector>

#include "process.h"
#include "testRoot.h"

// Another application of a test's phone: `zaprctl peer NAME` on the root's bus, answering
// synchronous messages with the replies given ("0x30007=1") and logging what it receives
// to the root's "/NAME.log".
bool startBusPeer(childProcess& peer, const testRoot& root, const std::string& name,
                  const std::vector<std::string>& replies);
// True once the phone path exists, or after timeoutMs without it.
bool waitForPhoneFile(const testRoot& root, const std::string& phonePath, int timeoutMs = 5000);
