#pragma once
#include <string>

// Moves the calling process (and every child it starts later) into a network namespace of
// its own, with loopback up and a veth pair whose phone side is eth0 (10.77.0.2/24, the
// given MAC) and whose server side is srv0 (10.77.0.1/24). Nothing can leave the machine.
// Returns false when namespaces are not available (the caller skips).
bool enterPrivateNetwork(const std::string& mac = "02:00:00:00:00:01");
