// URL text through the parser and back: no crash, the masked form hides the password, a
// valid record composes to a URL that parses to the same record, and composing is stable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileStream.h"
#include "fuzzEnv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    netUrl url;
    bool ok = parseUrlText(url, text);
    const std::string masked = maskedUrl(url);
    // The masked form is the URL with the mask for its password (user escaped as composed).
    netUrl shown = url;
    if (!shown.password.empty()) shown.password = "******";
    if (!masked.empty() && !url.user.empty() && masked != composeUrl(shown))
        __builtin_trap();  // the masked form shows the password
    if (!ok || !isValidUrl(url)) return 0;
    // Whatever the text, the composed URL is a fixed point: it parses to a valid record
    // that composes to the same text.
    const std::string composed = composeUrl(url);
    netUrl reparsed;
    if (!parseUrlText(reparsed, composed) || !isValidUrl(reparsed) || composeUrl(reparsed) != composed)
        __builtin_trap();
    // Open() and readHead() parse the composed text again: it must give the same record
    // (a password without a user is not composed, by design).
    if (url.user.empty()) url.password.clear();
    netUrl again;
    parseUrlText(again, composeUrl(url));
    if (again.scheme != url.scheme || again.user != url.user || again.password != url.password ||
        again.host != url.host || again.port != url.port || again.path != url.path || again.query != url.query ||
        again.fragment != url.fragment)
        __builtin_trap();
    return 0;
}
