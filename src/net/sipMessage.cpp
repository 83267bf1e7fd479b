/*
 * Turns a received datagram into a sipMessage and a sipMessage back into bytes. sipParse splits
 * the text at each CR LF into start line and whole header lines, stops at the empty line and keeps
 * the rest as body; Content-Length is not consulted. The header lookups then scan those stored
 * lines on each call, so there is no index to keep in step when headers change. serialise strips
 * line ends from each line before adding its own.
 */
#include "net/sipMessage.h"

#include <cctype>
#include <strings.h>

#include "platform/textUtil.h"

namespace {

std::string headerName(const std::string& line) {
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(0, colon);
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Both strings must end together, so a mere prefix such as "Via" against "Via2" does not
    // match.
    return i == a.size() && !b[i];
}

// A line end inside a value would start a header of the value's author's choosing.
std::string oneLine(const std::string& line) {
    std::string out;
    for (char c : line)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

int sipNumber(const std::string& text, size_t from) {
    // Digits are taken only while value is below 100000000, so the result never exceeds 999999999
    // and fits an int; "12345678901" gives 123456789.
    long value = 0;
    size_t i = from;
    while (i < text.size() && textIsSpace(text[i])) ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (negative || (i < text.size() && text[i] == '+')) ++i;
    // Saturates instead of overflowing.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value < 100000000) value = value * 10 + (text[i] - '0');
    return static_cast<int>(negative ? -value : value);
}

std::string sipMessage::serialise() const {
    std::string out = oneLine(startLine) + "\r\n";
    for (const std::string& line : headers) {
        const std::string text = oneLine(line);
        if (!text.empty()) out += text + "\r\n";  // an empty line would end the headers here
    }
    out += "\r\n";
    out += body;
    return out;
}

std::string sipMessage::headerValue(const char* name) const {
    for (const std::string& line : headers) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || !equalsIgnoringCase(line.substr(0, colon), name)) continue;
        size_t end = line.find(';', colon + 1);
        // "From: <sip:a@b>;tag=1" gives "<sip:a@b>": the parameters are cut off.
        return textTrim(line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1));
    }
    return std::string();
}

std::vector<std::string> sipMessage::headerLines(const char* name) const {
    std::vector<std::string> out;
    for (const std::string& line : headers)
        if (headerName(line) == name) out.push_back(line);
    return out;
}

bool sipParse(const void* data, size_t size, sipMessage& out) {
    // Clears what an earlier parse left; after a false return, out may still hold the start line
    // and some headers.
    out = sipMessage{};
    if (!data) return false;
    const std::string text(static_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size() && textIsSpace(text[at])) ++at;
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    out.startLine = text.substr(at, end - at);
    for (at = end + 2;; at = end + 2) {
        end = text.find("\r\n", at);
        if (end == std::string::npos) return false;  // the header section never ends
        // An empty line has its CR LF right where the line starts; end stays on it, so the body
        // begins at end + 2.
        if (end == at) break;
        out.headers.push_back(text.substr(at, end - at));
    }
    out.body = text.substr(end + 2);
    if (out.startLine.size() >= 8 && strncasecmp(out.startLine.c_str(), "SIP/2.0 ", 8) == 0) {
        out.isResponse = true;
        // In "SIP/2.0 200 OK" the status starts at index 8, giving 200.
        out.status = sipNumber(out.startLine, 8);
    } else {
        // Without a space, find gives npos and the whole start line becomes the method.
        out.method = out.startLine.substr(0, out.startLine.find(' '));
    }
    return true;
}
