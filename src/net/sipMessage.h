#pragma once
#include <cstddef>
#include <string>
#include <vector>

// A SIP message as plug-and-play reads and writes it: start line, whole header lines
// ("Name: value", without their line ends) in order, body bytes.
struct sipMessage {
    std::string startLine;
    std::vector<std::string> headers;
    std::string body;

    bool isResponse = false;
    int status = 0;      // of a response
    std::string method;  // of a request

    // The start line, every header line, each with CR LF, one more CR LF, the body. CR and
    // LF inside the start line or a header line (a setting, a reflected header) are left out,
    // and a header line that leaves empty.
    std::string serialise() const;
    // The value of the first header whose name matches ignoring case: the text after ':'
    // up to the first ';', trimmed; "" when there is none.
    std::string headerValue(const char* name) const;
    // Every header line whose name is exactly name, in received order.
    std::vector<std::string> headerLines(const char* name) const;
};

// The decimal number at the head of text after blanks (sign allowed), 0 when there is none.
int sipNumber(const std::string& text, size_t from = 0);

// Reads one datagram; false when it is no SIP message: no CR LF after the start line, or
// header lines not closed by an empty line. Never reads past size.
bool sipParse(const void* data, size_t size, sipMessage& out);
