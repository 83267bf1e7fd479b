// zaprctl: talks to the applications on a phone's message bus, or stands in for one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "log.h"
#include "msgIds.h"
#include "platform/clock.h"
#include "platform/msgbus.h"
#include "platform/root.h"
#include "platform/uniqueFd.h"
#include "zaprctl.h"

namespace {

// Sends messages over a phone's message bus from the command line, or joins the bus under given
// names to print and answer what arrives. main takes the options ahead of the command, sets the
// phone root before the bus is used, and passes the rest to dispatch. The handlers turn words and
// options into a target and a payload, which go out through postMessage or sendMessage; the short
// forms do so with fixed ids for autoServer. Bad arguments found by the handlers here are thrown
// as usageError and become the usage text in main, while file and bus failures come back as exit
// codes.
constexpr int kDefaultTimeoutMs = 10000;
constexpr const char* kServer = "autoServer";

const char kUsage[] =
    "usage: zaprctl [--root DIR] COMMAND ...\n"
    "Joins the message bus of the phone root DIR (default: $ZAPR_ROOT, else /).\n"
    "\n"
    "  post TARGET ID [WPARAM [LPARAM]] [--text T | --file F]\n"
    "  send TARGET ID [WPARAM [LPARAM]] [--text T | --file F] [--timeout MS]\n"
    "        synchronous; prints every reply as \"reply: N\" (time-out default 10000 ms, -1 waits for ever)\n"
    "  broadcast ID [WPARAM [LPARAM]]\n"
    "  peer NAME[,NAME...] [--reply ID=VALUE[,VALUE...]]... [--hang ID]... [--log FILE]\n"
    "        joins the bus as NAME (several names: one loop each, same replies) and prints\n"
    "        one line per message received:\n"
    "        recv id=0x30007 w=0 l=1 size=0 data=\"\"  (text escaped, a final NUL left out;\n"
    "        binary payloads as data=hex:...); answers synchronous messages of ID with the\n"
    "        VALUEs given; runs until SIGTERM, SIGINT or message 0x8001. A message of a\n"
    "        --hang ID is logged and never answered: the peer stops taking messages until\n"
    "        it is signalled (an application that hangs in the middle of a call)\n"
    "\n"
    "  start         post 0xa0000 to autoServer (start a run now)\n"
    "  url URL       post 0xa0002 with URL to autoServer (run from that URL)\n"
    "  status        ask autoServer for its run state (0xa0001)\n"
    "  result        ask autoServer for the last run's result (0xb0009)\n"
    "  stop          post 0x8001 (quit) to autoServer\n"
    "  watch [--wait S] [--plain]  follow the current run (or the next, begun within S seconds,\n"
    "                default 30): stages, files, progress, verdicts; 0 when it succeeded\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal, negative allowed. --text sends the text with\n"
    "its terminating NUL, --file the file's bytes.\n"
    "Exit status: 0 done (send: a reply came), 1 failed or no reply, 2 no receiver or\n"
    "time-out, 64 bad arguments.\n";

// Thrown from any depth of argument parsing and caught in main, so the parsing helpers can return
// plain values and need no error result.
struct usageError {
    std::string text;
};

int usage(const std::string& problem) {
    std::fprintf(stderr, "zaprctl: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

// Decimal or 0x hexadecimal, optionally negative; false on anything else or overflow.
bool parseNumber(const std::string& text, long long& value) {
    const char* p = text.c_str();
    bool negative = *p == '-';
    if (negative) ++p;
    int base = 10;
    // Only the 0x prefix changes the base. A bare leading zero does not mean octal: "010" is ten.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoull would itself accept a sign or a leading blank, so "--5" and "0x-1" have to be
    // refused here. The same test catches an empty text and a bare "0x".
    if (!*p || *p == '-' || *p == '+' || *p == ' ') return false;
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would otherwise look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, base);
    // Anything left at end means trailing characters, as in "12ab".
    if (errno == ERANGE || *end) return false;
    if (negative) {
        // The negative range reaches one further than the positive one: a magnitude of
        // 9223372036854775808 is still valid here, one more is not.
        if (magnitude > 1ull + static_cast<unsigned long long>(__LONG_LONG_MAX__)) return false;
        // Negates in unsigned arithmetic, where wrapping is defined; a signed negation would
        // overflow for the lowest value. For "-5" the difference wraps to 2^64 - 5, which converts
        // to -5.
        value = static_cast<long long>(0ull - magnitude);
    } else {
        value = static_cast<long long>(magnitude);
    }
    return true;
}

// The throwing form of parseNumber; what names the argument in the message, as in "bad wParam
// 'x'".
long long number(const std::string& text, const char* what) {
    long long value;
    if (!parseNumber(text, value)) throw usageError{std::string("bad ") + what + " '" + text + "'"};
    return value;
}

UINT messageId(const std::string& text) {
    long long value = number(text, "message id");
    // Tested before the cast, which would otherwise cut 0x100000001 down to id 1 without a word.
    if (value < 0 || value > 0xffffffffll) throw usageError{"message id out of range '" + text + "'"};
    return static_cast<UINT>(value);
}

// The command line after the command word: positional words and --options.
struct arguments {
    std::vector<std::string> words;
    // Keyed by the option with its dashes. Values are kept in the order given, so --reply and
    // --hang can be repeated, while readers of last() let the final one win.
    std::map<std::string, std::vector<std::string>> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    // Gives an empty text for an absent option too, so callers ask has() first to tell that from
    // an empty value.
    std::string last(const std::string& name) const { return has(name) ? options.at(name).back() : ""; }
};

// Every option accepted here takes a value, and valued lists the permitted names. Words and
// options may be mixed in any order.
arguments splitArguments(const std::vector<std::string>& args, const std::vector<std::string>& valued) {
    arguments out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Two dashes are needed to make an option, so a negative number such as "-1" stays a word
        // and can serve as WPARAM or LPARAM.
        if (a.compare(0, 2, "--") != 0) {
            out.words.push_back(a);
            continue;
        }
        bool known = false;
        for (const std::string& v : valued) known = known || a == v;
        if (!known) throw usageError{"unknown option '" + a + "'"};
        if (i + 1 >= args.size()) throw usageError{"option " + a + " needs a value"};
        // The next argument is taken as it stands, even when it begins with dashes: "--text --x"
        // sends the text "--x".
        out.options[a].push_back(args[++i]);
    }
    return out;
}

// The extra data of a message. It stays empty when neither --text nor --file is given, and the
// message then goes out with size 0.
struct payload {
    std::string bytes;
};

// --text T (with its NUL) or --file F; false (reported) when the file cannot be read.
bool readPayload(const arguments& args, payload& out) {
    if (args.has("--text") && args.has("--file")) throw usageError{"--text and --file exclude each other"};
    if (args.has("--text")) {
        out.bytes = args.last("--text");
        // The NUL becomes part of the string and so of the size sent: "--text abc" carries 4
        // bytes, and an empty text carries 1.
        out.bytes.push_back('\0');
    } else if (args.has("--file")) {
        std::string path = args.last("--file");
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zaprctl: cannot read file '%s': %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
}

// cmdShort fills this by position as {id, w, l}, so the order of the fields matters. The zeros
// stand in for parameters left off the command line.
struct target {
    UINT id = 0;
    WPARAM w = 0;
    LPARAM l = 0;
};

// ID [WPARAM [LPARAM]] from the words starting at first.
target messageFrom(const std::vector<std::string>& words, size_t first) {
    if (words.size() <= first) throw usageError{"missing message id"};
    // At most three words may follow from first on. For post and send, where word 0 is the target
    // name, that allows four words in all; for broadcast it allows three.
    if (words.size() > first + 3) throw usageError{"too many arguments"};
    target t;
    t.id = messageId(words[first]);
    if (words.size() > first + 1) t.w = static_cast<WPARAM>(number(words[first + 1], "wParam"));
    if (words.size() > first + 2) t.l = static_cast<LPARAM>(number(words[first + 2], "lParam"));
    return t;
}

// Reports an unknown name itself and returns 0, so callers need only return kExitNoReceiver.
THREAD_ID findReceiver(const std::string& name) {
    THREAD_ID id = msgGetThreadByName(name.c_str());
    if (!id) std::fprintf(stderr, "zaprctl: no receiver '%s' on this phone\n", name.c_str());
    return id;
}

// Success means that the bus accepted the message; nothing here waits for the receiver to handle
// it.
int postMessage(const std::string& name, const target& t, const std::string& bytes) {
    THREAD_ID to = findReceiver(name);
    if (!to) return kExitNoReceiver;
    if (msgPostMsgToThreadEx(to, t.id, t.w, t.l, int(bytes.size()), bytes.data())) return kExitOk;
    std::fprintf(stderr, "zaprctl: posting 0x%x to '%s' failed\n", t.id, name.c_str());
    return kExitFailed;
}

// Sends and collects every reply; prints them through show.
int sendMessage(const std::string& name, const target& t, const std::string& bytes, int timeoutMs,
                void (*show)(const std::vector<LRESULT>&)) {
    THREAD_ID to = findReceiver(name);
    if (!to) return kExitNoReceiver;
    std::vector<LRESULT> replies;
    LRESULT r = msgSendCollectReplies(to, t.id, t.w, t.l, int(bytes.size()), bytes.data(), timeoutMs, replies);
    // Shown before the outcome is judged, so replies that arrived ahead of a time-out are still
    // printed, and a single one is enough for kExitOk.
    show(replies);
    if (!replies.empty()) return kExitOk;
    // Reached with no replies at all. The return value then separates a receiver that timed out or
    // went away from one that took the message and did not answer.
    if (r == kMsgNoReceiver) {
        std::fprintf(stderr, "zaprctl: no answer from '%s' (timed out or gone)\n", name.c_str());
        return kExitNoReceiver;
    }
    std::fprintf(stderr, "zaprctl: '%s' handled 0x%x without reply\n", name.c_str(), t.id);
    return kExitFailed;
}

void showReplies(const std::vector<LRESULT>& replies) {
    for (LRESULT r : replies) std::printf("reply: %ld\n", r);
}

void showRunState(const std::vector<LRESULT>& replies) {
    static const char* const states[] = {"idle", "running", "waiting for plug-and-play"};
    // The range test guards the index into states; another value is still printed with its number,
    // as in "run state: 7 (unknown)".
    for (LRESULT r : replies)
        std::printf("run state: %ld (%s)\n", r, r >= 0 && r <= 2 ? states[r] : "unknown");
}

int cmdPost(const std::vector<std::string>& rest) {
    arguments args = splitArguments(rest, {"--text", "--file"});
    if (args.words.empty()) throw usageError{"missing target"};
    // Parsed before the payload, so a bad id or number is reported before a file is opened.
    target t = messageFrom(args.words, 1);
    payload p;
    if (!readPayload(args, p)) return kExitFailed;
    return postMessage(args.words[0], t, p.bytes);
}

int cmdSend(const std::vector<std::string>& rest) {
    arguments args = splitArguments(rest, {"--text", "--file", "--timeout"});
    if (args.words.empty()) throw usageError{"missing target"};
    target t = messageFrom(args.words, 1);
    int timeoutMs = kDefaultTimeoutMs;
    if (args.has("--timeout")) {
        long long v = number(args.last("--timeout"), "time-out");
        // -1 is the one negative value allowed and means no time limit. The upper bound is the
        // largest int, so the cast below loses nothing.
        if (v < -1 || v > 0x7fffffff) throw usageError{"time-out out of range"};
        timeoutMs = int(v);
    }
    payload p;
    if (!readPayload(args, p)) return kExitFailed;
    return sendMessage(args.words[0], t, p.bytes, timeoutMs, showReplies);
}

int cmdBroadcast(const std::vector<std::string>& rest) {
    // The empty list makes any option an error, since a broadcast carries no payload.
    arguments args = splitArguments(rest, {});
    target t = messageFrom(args.words, 0);
    int count = msgBroadpostThreadMsg(t.id, t.w, t.l);
    std::printf("delivered: %d\n", count);
    // The number of receivers does not affect the status: a broadcast that reaches nobody prints
    // "delivered: 0" and still returns kExitOk.
    return kExitOk;
}

// ---- peer

std::string describePayload(const unsigned char* p, size_t n) {
    // Leaves one final NUL out of the text form, so the 4 bytes of "abc" with its NUL print as
    // "abc". With n 0 the pointer is not read, and the result is a pair of quotes.
    size_t textLen = (n > 0 && p[n - 1] == 0) ? n - 1 : n;
    // One control character other than newline, carriage return or tab turns the whole payload to
    // hex, and so does a NUL in the middle. The hex form runs over all n bytes, so bytes 01 00
    // give "hex:0100", final NUL included.
    bool binary = false;
    for (size_t i = 0; i < textLen && !binary; ++i)
        binary = (p[i] < 0x20 && p[i] != '\n' && p[i] != '\r' && p[i] != '\t') || p[i] == 0x7f;
    char buf[8];
    std::string out;
    if (binary) {
        out = "hex:";
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof(buf), "%02x", p[i]);
            out += buf;
        }
        return out;
    }
    out = "\"";
    // Escaping keeps a message on one line of plain ASCII. Bytes from 0x80 up are written one at a
    // time, so a two-byte UTF-8 character appears as two \x escapes.
    for (size_t i = 0; i < textLen; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c >= 0x80) std::snprintf(buf, sizeof(buf), "\\x%02x", c), out += buf;
        else out += char(c);
    }
    return out + "\"";
}

// A bus member that prints what it receives and answers from a fixed table. Each instance has its
// own copy of the replies and hang ids, but the log file is shared between them.
class peerLoop : public chThreadLocal {
public:
    peerLoop(const std::string& name, std::map<UINT, std::vector<LRESULT>> replies, std::set<UINT> hangs, FILE* log)
        : chThreadLocal(name.c_str()), m_mapReplies(std::move(replies)), m_setHangs(std::move(hangs)), m_pLog(log) {}

    int OnMessage(msgObject& msg) override {
        const unsigned char* p = static_cast<const unsigned char*>(msg.GetExtraData());
        size_t n = size_t(msg.GetExtraSize());
        // The line is built whole and written with one fwrite, which locks the stream for the
        // call, so lines from loops on different threads do not mix.
        std::string line = "recv id=0x" + hex(msg.message) + " w=" + std::to_string(long(msg.wParam)) +
                           " l=" + std::to_string(msg.lParam) + " size=" + std::to_string(n) +
                           " data=" + describePayload(p, n) + "\n";
        // Written before any answer or hang, so the message is on record even when this loop then
        // stops responding.
        write(stdout, line);
        if (m_pLog) write(m_pLog, line);
        // Blocks inside the handler, which keeps this loop from taking its next message. pause
        // returns after a handled signal, and the flag is tested again because that signal need
        // not be a request to stop.
        if (m_setHangs.count(msg.message)) {
            while (!platformStopRequested()) ::pause();
            return 1;
        }
        // Calls ReplyMessage once for each value in the table, in order. An id without an entry
        // gets no reply from here.
        auto it = m_mapReplies.find(msg.message);
        if (it != m_mapReplies.end())
            for (LRESULT v : it->second) msg.ReplyMessage(v);
        return 1;
    }

private:
    static std::string hex(UINT v) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%x", v);
        return buf;
    }
    static void write(FILE* f, const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), f);
        // Flushed for each line, so a script reading a pipe or the log sees a message at once and
        // not when the buffer fills.
        std::fflush(f);
    }

    std::map<UINT, std::vector<LRESULT>> m_mapReplies;
    std::set<UINT> m_setHangs;
    // Borrowed from cmdPeer, which closes it, and null without --log. The file must outlive the
    // loops.
    FILE* m_pLog;
};

// ID=VALUE[,VALUE...]
void parseReply(const std::string& replyText, std::map<UINT, std::vector<LRESULT>>& replies) {
    size_t eq = replyText.find('=');
    // Refuses a text without "=" and one with nothing after it, such as "5=".
    if (eq == std::string::npos || eq + 1 >= replyText.size()) throw usageError{"bad --reply '" + replyText + "'"};
    // Repeating an id adds to its values: "5=1" followed by "5=2" has the same effect as "5=1,2".
    std::vector<LRESULT>& values = replies[messageId(replyText.substr(0, eq))];
    std::string list = replyText.substr(eq + 1);
    // The <= lets a trailing comma produce an empty last item, which number() then refuses: for
    // "1," the second round starts at 2, the size of the list, and throws.
    for (size_t pos = 0; pos <= list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        values.push_back(static_cast<LRESULT>(number(list.substr(pos, comma - pos), "reply value")));
        pos = comma + 1;
    }
}

int cmdPeer(const std::vector<std::string>& rest) {
    arguments args = splitArguments(rest, {"--reply", "--hang", "--log"});
    if (args.words.size() != 1) throw usageError{args.words.empty() ? "missing peer name" : "too many arguments"};
    std::map<UINT, std::vector<LRESULT>> replies;
    if (args.has("--reply"))
        for (const std::string& replyText : args.options.at("--reply")) parseReply(replyText, replies);
    std::set<UINT> hangs;
    if (args.has("--hang"))
        for (const std::string& id : args.options.at("--hang")) hangs.insert(messageId(id));
    // Declared ahead of the loops, so it is closed after they have been destroyed.
    uniqueFile log;
    if (args.has("--log")) {
        std::string path = args.last("--log");
        // Opened for appending, so the lines of earlier runs stay in the file.
        log.reset(std::fopen(path.c_str(), "a"));
        if (!log) {
            std::fprintf(stderr, "zaprctl: cannot open log '%s': %s\n", path.c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    std::vector<std::string> names;
    for (size_t pos = 0; pos <= args.words[0].size();) {
        size_t comma = args.words[0].find(',', pos);
        if (comma == std::string::npos) comma = args.words[0].size();
        names.push_back(args.words[0].substr(pos, comma - pos));
        pos = comma + 1;
    }
    // The first name runs on this thread and takes the stop signals; the others on threads
    // of their own, stopped when it ends.
    peerLoop loop(names[0], replies, hangs, log.get());
    // Done before the loop joins the bus, so the stop signals are already tied to it when its name
    // can be found there.
    msgStopLoopOnSignals(loop);
    chProcessLocal& process = uCSystemShareHelpergetGlobalObject();
    if (!process.CreateLocalThread(loop)) {
        std::fprintf(stderr, "zaprctl: cannot join the bus as '%s' (name taken or invalid)\n", names[0].c_str());
        return kExitFailed;
    }
    // Held by pointer so that a peerLoop keeps its address when the vector grows; the process
    // object is handed a reference to it.
    std::vector<std::unique_ptr<peerLoop>> others;
    for (size_t i = 1; i < names.size(); ++i) {
        others.push_back(std::make_unique<peerLoop>(names[i], replies, hangs, log.get()));
        if (!process.LaunchLocalThread(*others.back())) {
            std::fprintf(stderr, "zaprctl: cannot join the bus as '%s' (name taken or invalid)\n", names[i].c_str());
            // The loop that failed to launch is dropped first, so that the shutdown below touches
            // just those that are running. The first loop has joined but not run yet, and is taken
            // off the bus last.
            others.pop_back();
            for (auto& other : others) process.ShutdownLocalThread(*other);
            process.DestroyLocalThread(loop);
            return kExitFailed;
        }
    }
    // Blocks until the first loop ends; what it returns becomes the exit status of the program.
    int rc = loop.Run();
    // The other threads must be stopped before this function returns, because their loop objects
    // and the log they write to go away with it.
    for (auto& other : others) process.ShutdownLocalThread(*other);
    process.DestroyLocalThread(loop);
    return rc;
}

// ---- short forms

int cmdShort(const std::string& command, const std::vector<std::string>& rest) {
    // Counts the raw words, without splitArguments, so an option after a short form is refused
    // like any other extra argument.
    size_t wanted = command == "url" ? 1 : 0;
    if (rest.size() != wanted) throw usageError{command + (wanted ? " takes one argument" : " takes no argument")};
    if (command == "start") return postMessage(kServer, {MSG_ZAPR_START, 0, 0}, "");
    // The URL is sent as its bare characters, without the terminating NUL that --text adds.
    if (command == "url") return postMessage(kServer, {MSG_ZAPR_URL, 0, 0}, rest[0]);
    if (command == "stop") return postMessage(kServer, {MSG_QUIT, 0, 0}, "");
    if (command == "status") return sendMessage(kServer, {MSG_ZAPR_RUN_STATE, 0, 0}, "", kDefaultTimeoutMs, showRunState);
    // What remains here is "result", as dispatch lets just five names through. A new short form
    // needs its own line above and an entry in dispatch.
    return sendMessage(kServer, {MSG_ZAPR_RESULT, 0, 0}, "", kDefaultTimeoutMs, showReplies);
}

// Returns the handler's exit code. A name that matches nothing is thrown as usageError, the same
// way the handlers report bad arguments.
int dispatch(const std::string& command, const std::vector<std::string>& rest) {
    if (command == "report") return zaprctlReport(rest);
    if (command == "watch") return zaprctlWatch(rest);
    if (command == "post") return cmdPost(rest);
    if (command == "send") return cmdSend(rest);
    if (command == "broadcast") return cmdBroadcast(rest);
    if (command == "peer") return cmdPeer(rest);
    for (const char* s : {"start", "url", "status", "result", "stop"})
        if (command == s) return cmdShort(command, rest);
    throw usageError{"unknown command '" + command + "'"};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Stops at the first word without two dashes, which is the command; options after it belong to
    // that command and are left for its handler.
    for (; i < args.size() && args[i].compare(0, 2, "--") == 0; ++i) {
        if (args[i] == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (args[i] != "--root") return usage("unknown option '" + args[i] + "'");
        // Steps to the value, and the loop's own ++i then moves past it. When --root is repeated,
        // the last one holds.
        if (++i >= args.size()) return usage("option --root needs a value");
        setPhoneRoot(args[i]);
    }
    if (i >= args.size()) return usage("missing command");
    // Platform log lines go to the phone's system log, keeping stdout for replies and messages.
    slogOpen("zctl", LOG_MODE_SYSLOG);
    // Covers dispatch alone; the option errors above return through usage directly.
    try {
        // The + 1 skips the command word. When nothing follows it the range is empty, and the
        // handler gets no arguments.
        return dispatch(args[i], std::vector<std::string>(args.begin() + long(i) + 1, args.end()));
    } catch (const usageError& e) {
        return usage(e.text);
    }
}
