#pragma once
#include <string>

// Sends bytes (and optionally a descriptor) straight to an endpoint's socket file, as a
// broken or hostile sender would; true when the datagram went out whole.
bool sendRawDatagram(const std::string& socketPath, const std::string& bytes, int passFd = -1);
