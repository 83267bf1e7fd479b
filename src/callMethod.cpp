#include "callMethod.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "log.h"
#include "platform/clock.h"
#include "platform/devactions.h"
#include "platform/msgbus.h"
#include "platform/settings.h"

namespace {

using paramList = std::vector<std::string>;
using callFunction = std::string (*)(const paramList&);

struct callEntry {
    const char* name;
    size_t nameLength;
    const char* params;
    size_t used;
    callFunction function;
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

long long readNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    const bool hex = text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0;
    return std::strtoll(text.c_str(), nullptr, hex ? 16 : 10);
}

// "[a-b]", "[a+b]", "_ASSCII[a+b]", "_ASSCII[a]"; anything else stays as written.
std::string valueForm(const std::string& text) {
    int a = 0, b = 0;
    const char* s = text.c_str();
    if (std::sscanf(s, "[%d-%d]", &a, &b) == 2) return std::to_string(static_cast<long long>(a) - b);
    if (std::sscanf(s, "[%d+%d]", &a, &b) == 2) return std::to_string(static_cast<long long>(a) + b);
    if (std::sscanf(s, "_ASSCII[%d+%d]", &a, &b) == 2) {
        if (a < 0 || a > 127) return text;
        int code = static_cast<int>(((static_cast<long long>(a) + b) % 256 + 256) % 256);
        return code == 0 ? std::string() : std::string(1, static_cast<char>(code));
    }
    if (std::sscanf(s, "_ASSCII[%d]", &a) == 1) {
        if (a < 1 || a > 127) return text;
        return std::string(1, static_cast<char>(a));
    }
    return text;
}

// A parameter number as the message word it fills, by bit pattern, so -1 and 0xFFFFFFFF
// both give all ones in 32 bits; a number that fits no word of that width is refused
// rather than cut to another value.
template <typename T>
bool asWord(long long value, T& out) {
    using unsignedWord = std::make_unsigned_t<T>;
    const long long lowest = std::numeric_limits<std::make_signed_t<T>>::min();
    if (value < lowest) return false;
    if (value > 0 && static_cast<unsigned long long>(value) > std::numeric_limits<unsignedWord>::max()) return false;
    out = static_cast<T>(static_cast<unsignedWord>(value));
    return true;
}

struct messageWords {
    UINT id = 0;
    WPARAM w = 0;
    LPARAM l = 0;
};

// Numbers that fit no message word make the call do nothing, as a wrong parameter count does.
bool readWords(const std::string& id, const std::string& w, const std::string& l, messageWords& out) {
    return asWord(readNumber(id), out.id) && asWord(readNumber(w), out.w) && asWord(readNumber(l), out.l);
}

THREAD_ID threadOf(const std::string& app) { return msgGetThreadByName(app.c_str()); }

std::string iniGetString(const paramList& p) {
    iniFile ini;
    if (!ini.Load(p[0].c_str())) return p[3];
    return ini.GetTextValue(p[1].c_str(), p[2].c_str(), p[3].c_str());
}

std::string postMessage(const paramList& p) {
    THREAD_ID to = threadOf(p[0]);
    messageWords m;
    if (to && readWords(p[1], p[2], p[3], m)) msgPostMsgToThread(to, m.id, m.w, m.l);
    return std::string();
}

std::string sendMessage(const paramList& p) {
    THREAD_ID to = threadOf(p[0]);
    if (!to) return "-1";
    messageWords m;
    if (!readWords(p[1], p[2], p[3], m)) return std::string();
    return std::to_string(msgSendMsgToThread(to, m.id, m.w, m.l));
}

std::string broadcastMessage(const paramList& p) {
    messageWords m;
    if (readWords(p[0], p[1], p[2], m)) msgBroadpostThreadMsg(m.id, m.w, m.l);
    return std::string();
}

std::string postMessageEx(const paramList& p) {
    THREAD_ID to = threadOf(p[0]);
    if (!to) return "0";
    const std::string text = valueForm(p[4]);
    messageWords m;
    if (!readWords(p[1], valueForm(p[2]), valueForm(p[3]), m)) return std::string();
    bool posted = msgPostMsgToThreadEx(to, m.id, m.w, m.l, static_cast<int>(text.size() + 1), text.c_str());
    return std::to_string(posted ? 1 : 0);
}

std::string sendMessageEx(const paramList& p) {
    THREAD_ID to = threadOf(p[0]);
    if (!to) return "-1";
    const std::string text = valueForm(p[4]);
    messageWords m;
    if (!readWords(p[1], p[2], p[3], m)) return std::string();
    return std::to_string(msgSendMsgToThreadEx(to, m.id, m.w, m.l, static_cast<int>(text.size() + 1), text.c_str()));
}

// A count the millisecond sleep cannot hold waits as long as it can.
std::string sleepSeconds(const paramList& p) {
    const long long seconds = readNumber(p[0]);
    const long long maxSeconds = INT_MAX / 1000;
    kobSleep(static_cast<int>(std::max(-maxSeconds, std::min(seconds, maxSeconds)) * 1000));
    return std::string();
}

// The command is the phone's own fixed text from the translator map: parameters are never
// evaluated and the map puts at most a decimal index into an action, so no downloaded value
// reaches the shell. It stays a shell command line.
std::string runCommand(const paramList& p) {
    devActions().runShell(p[0].c_str());
    return std::string();
}

std::string flushAll(const paramList& p) {
    if (!p.empty()) ZLOG(LOG_LEVEL_ERROR, "regFlushAllFile takes no parameters\n");
    kobRegFlushAllFile();
    return std::string();
}

#define CALL_ENTRY(name, params, used, fn) {name, sizeof(name) - 1, params, used, fn}
const callEntry kCallTable[] = {
    CALL_ENTRY("iniGetString", "LPCSTR lpszFile, LPCSTR lpszSection, LPCSTR lpszKey, LPCSTR lpszDefaultValue", 4,
               iniGetString),
    CALL_ENTRY("msgPostMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", 4, postMessage),
    CALL_ENTRY("msgSendMessage", "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam", 4, sendMessage),
    CALL_ENTRY("msgBroadcastPostMessage", "UINT uMessage, WPARAM wParam, LPARAM lParam", 3, broadcastMessage),
    CALL_ENTRY("msgPostMessageEx",
               "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", 5,
               postMessageEx),
    CALL_ENTRY("msgSendMessageEx",
               "LPCSTR lpszAppName, UINT uMessage, WPARAM wParam, LPARAM lParam, LPCSTR lpszExtraText", 5,
               sendMessageEx),
    CALL_ENTRY("sleep", "int nSeconds", 1, sleepSeconds),
    CALL_ENTRY("system", "LPCSTR lpszCommand", 1, runCommand),
    CALL_ENTRY("regFlushAllFile", "", 0, flushAll),
    {"", 0, "", 0, nullptr},
};
#undef CALL_ENTRY

const callEntry* findFunction(const std::string& text, size_t start, size_t length) {
    for (const callEntry* e = kCallTable; e->nameLength; ++e)
        if (e->nameLength == length && text.compare(start, length, e->name) == 0) return e;
    return nullptr;
}

// A parameter as read: its quoted strings unescaped, then a stretch of the text, copied
// only for a call that runs (the calls inside an unended one would copy the rest of the
// text once each).
struct paramRead {
    std::string quoted;
    size_t restBegin = 0;
    size_t restLength = 0;
};
using readList = std::vector<paramRead>;

std::string callFunctionOf(const callEntry& entry, const std::string& text, const readList& read) {
    // The flush only tells whether it was given any.
    if (entry.function == flushAll) return flushAll(paramList(read.size()));
    if (read.size() != entry.used) return std::string();
    paramList params;
    for (const paramRead& r : read) params.push_back(r.quoted + text.substr(r.restBegin, r.restLength));
    return entry.function(params);
}

char unescape(char c) {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        case 'f': return '\f';
        default: return c;
    }
}

// One quoted string from its opening quote; false when the text ends first.
bool readQuoted(const std::string& text, size_t& pos, std::string& out) {
    ++pos;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
        } else if (pos < text.size()) {
            out += unescape(text[pos++]);
        }
    }
    return false;
}

// Where the text's ',' and ')' are, found once for all calls in it: an unended call
// leaves the calls inside it to be read again, and a scan for the next delimiter by each of
// them would read the rest of the text once a call.
class delimiterIndex {
public:
    explicit delimiterIndex(const std::string& text) : m_strText(text) {}
    // The first ',' or ')' at or after pos (npos for none), and where the text before it
    // ends without its trailing blanks.
    size_t next(size_t pos, size_t& trimmedEnd) {
        if (!m_bBuilt) build();
        auto it = std::lower_bound(m_vPositions.begin(), m_vPositions.end(), pos);
        if (it == m_vPositions.end()) return std::string::npos;
        trimmedEnd = m_vTrimmedEnds[static_cast<size_t>(it - m_vPositions.begin())];
        return *it;
    }

private:
    void build() {
        for (size_t at = m_strText.find_first_of(",)"); at != std::string::npos; at = m_strText.find_first_of(",)", at + 1)) {
            // Blanks back to the previous delimiter at most, which is no blank.
            size_t end = at;
            while (end > 0 && isSpace(m_strText[end - 1])) --end;
            m_vPositions.push_back(at);
            m_vTrimmedEnds.push_back(end);
        }
        m_bBuilt = true;
    }
    const std::string& m_strText;
    std::vector<size_t> m_vPositions;
    std::vector<size_t> m_vTrimmedEnds;
    bool m_bBuilt = false;
};

class paramParser {
public:
    // lastQuote is the text's last '"' (npos for none): past it a quoted parameter cannot
    // end, which fails an unended call at once instead of scanning the rest of the text.
    paramParser(const std::string& text, delimiterIndex& delimiters, size_t lastQuote)
        : m_strText(text), m_delimiters(delimiters), m_nLastQuote(lastQuote) {}

    // From the '(' at pos; on success pos ends past the ')'.
    bool parse(size_t pos, readList& params, size_t& end) {
        m_nPos = pos + 1;
        skipSpace();
        if (at(')')) {
            end = m_nPos + 1;
            return true;
        }
        for (;;) {
            skipSpace();
            if (atEnd() || at(',') || at(')')) return fail();
            paramRead value;
            if (!(at('"') ? readQuotedParam(value) : readPlain(value))) return fail();
            params.push_back(value);
            char delimiter = m_strText[m_nPos++];
            if (delimiter == ')') {
                end = m_nPos;
                return true;
            }
        }
    }

private:
    bool atEnd() const { return m_nPos >= m_strText.size(); }
    bool at(char c) const { return !atEnd() && m_strText[m_nPos] == c; }
    void skipSpace() {
        while (!atEnd() && isSpace(m_strText[m_nPos])) ++m_nPos;
    }
    bool fail() {
        ZLOG(LOG_LEVEL_INFO, "Error from %s\n", m_strText.c_str() + std::min(m_nPos, m_strText.size()));
        return false;
    }
    // Adjacent quoted strings join; unquoted text after them is kept as written.
    bool readQuotedParam(paramRead& value) {
        while (at('"')) {
            if (!beforeLast(m_nPos + 1, m_nLastQuote) || !readQuoted(m_strText, m_nPos, value.quoted)) return false;
            size_t save = m_nPos;
            skipSpace();
            if (!at('"')) m_nPos = save;
        }
        return readPlain(value);
    }
    // Up to the next ',' or ')', which is left for the caller; trailing blanks dropped.
    bool readPlain(paramRead& value) {
        size_t trimmedEnd = 0;
        const size_t stop = m_delimiters.next(m_nPos, trimmedEnd);
        if (stop == std::string::npos) {
            m_nPos = m_strText.size();
            return false;
        }
        value.restBegin = m_nPos;
        value.restLength = std::max(trimmedEnd, m_nPos) - m_nPos;
        m_nPos = stop;
        return true;
    }

    // True when last lies at or after pos; otherwise the parse is at its end.
    bool beforeLast(size_t pos, size_t last) {
        if (last != std::string::npos && last >= pos) return true;
        m_nPos = m_strText.size();
        return false;
    }

    const std::string& m_strText;
    delimiterIndex& m_delimiters;
    const size_t m_nLastQuote;
    size_t m_nPos = 0;
};

}  // namespace

std::string evaluateCalls(const std::string& text) {
    std::string result;
    delimiterIndex delimiters(text);
    const size_t lastQuote = text.rfind('"');
    size_t cursor = 0;
    while (cursor < text.size()) {
        size_t start = cursor;
        while (start < text.size() && !isIdentStart(text[start])) ++start;
        size_t stop = start;
        while (stop < text.size() && isIdentChar(text[stop])) ++stop;
        if (start >= text.size() || stop >= text.size()) break;
        result.append(text, cursor, start - cursor);
        size_t open = stop;
        while (open < text.size() && isSpace(text[open])) ++open;
        const callEntry* entry = open < text.size() && text[open] == '(' ? findFunction(text, start, stop - start) : nullptr;
        if (!entry) {
            result.append(text, start, stop - start);
            cursor = stop;
            continue;
        }
        readList params;
        size_t end = 0;
        bool complete = paramParser(text, delimiters, lastQuote).parse(open, params, end);
        result += callFunctionOf(*entry, text, params);
        cursor = complete ? end : stop;
    }
    result.append(text, cursor, std::string::npos);
    return result;
}
