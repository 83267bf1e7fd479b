#pragma once
#include <string>

// The signature beside an image on a server: apart from the key and the digest, so that
// what only verifies a file links no transfer.

// The URL of an image's signature: its path with ".sig" appended (the query stays after it).
std::string romSignatureUrl(const std::string& imageUrl);
// Fetches the signature of the image at imageUrl, at most kRomSignatureMax bytes, through
// "/tmp/firmware.sig" (removed again); false with the reason when it is missing or too large.
bool romFetchSignature(const std::string& imageUrl, std::string& signature, std::string& error);
