// A datagram as the plug-and-play thread reads it: the SIP reader never reads past the
// datagram, a message it accepts writes out and reads back the same (but that no line of it
// carries a line end out), the acknowledgement of a NOTIFY is a message of its own, and
// the URL a body yields is a transfer URL or nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileStream.h"
#include "fuzzEnv.h"
#include "net/pnpManager.h"
#include "net/sipMessage.h"

namespace {

std::string withoutLineEnds(std::string line) {
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
    return line;
}

// What goes out of a message: its lines never carry a line end of their own.
sipMessage asSent(sipMessage m) {
    m.startLine = withoutLineEnds(m.startLine);
    std::vector<std::string> lines;
    for (const std::string& line : m.headers)
        if (!withoutLineEnds(line).empty()) lines.push_back(withoutLineEnds(line));
    m.headers = lines;
    return m;
}

bool sameMessage(const sipMessage& a, const sipMessage& b) {
    return a.startLine == b.startLine && a.headers == b.headers && a.body == b.body && a.isResponse == b.isResponse &&
           a.status == b.status && a.method == b.method;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    // An exact copy, so a read past the end meets the sanitizer's red zone.
    std::vector<uint8_t> datagram(data, data + size);
    sipMessage message;
    if (!sipParse(datagram.data(), datagram.size(), message)) return 0;

    // Written out, an accepted message reads back the same but for line ends inside its lines.
    std::string out = message.serialise();
    sipMessage again;
    const sipMessage sent = asSent(message);
    if (!sipParse(out.data(), out.size(), again) || again.startLine != sent.startLine ||
        again.headers != sent.headers || again.body != sent.body)
        __builtin_trap();
    if (message.startLine == sent.startLine && message.headers == sent.headers && !sameMessage(message, again))
        __builtin_trap();

    if (message.isResponse || message.method != "NOTIFY") return 0;
    std::string ack = pnpBuildNotifyAck(message).serialise();
    sipMessage ackRead;
    if (!sipParse(ack.data(), ack.size(), ackRead) || !ackRead.isResponse || ackRead.status != 200) __builtin_trap();
    if (ackRead.headerValue("Content-Length") != "0") __builtin_trap();

    std::string url = pnpProvisioningUrl(message.body);
    if (url.empty()) return 0;
    netUrl parsed;
    if (!parseUrlText(parsed, url) || !isValidUrl(parsed)) __builtin_trap();
    if (parsed.scheme != "http" && parsed.scheme != "https" && parsed.scheme != "ftp" && parsed.scheme != "tftp")
        __builtin_trap();
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) __builtin_trap();
    return 0;
}
