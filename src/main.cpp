// Process entry of the provisioning daemon.
#include <getopt.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "autoPolicy.h"
#include "autoServer.h"
#include "firmware/bootEnv.h"
#include "log.h"
#include "platform/files.h"
#include "platform/runStatus.h"
#include "phoneFiles.h"
#include "platform/settings.h"

namespace {

// The startup log line and the image section carry this version; the usage and --version texts
// print kLogVersion instead.
const char kServiceVersion[] = "3.0.0.172";
const char kLogVersion[] = "1.0.0.0";
const char kVariant[] = "Release";
const char kBuildStamp[] = "(" __DATE__ "," __TIME__ ")";
const char kModules[] = "ANY MEM ZAPR";

// The version text travels in a section of its own, so it can be read off the image.
__attribute__((section(".Version:3.0.0.172"), used)) const char* const kVersionRef = kServiceVersion;

// The text pointers are borrowed from argv through optarg and stay null when an option is absent.
// levelGiven tells main() whether the settings still have to supply the level.
struct optionRecord {
    int levelGiven;
    const char* modeText;
    const char* levelText;
    int modeBits;
};

[[noreturn]] void usageAndExit() {
    std::printf(
        "Usage: %s version:%s-%s build:%s.\n\n"
        "      --help             display this help and exit\n"
        "      --version          output version information and exit\n"
        "      --logmode          set log mode (such as:-m syslog,stdout,time)\n"
        "      --loglevel         set log level(such as:-l any=3,mem=6,xxx0=3,xxx1=6)\n"
        "                         module:%s\n",
        "ZAPR", kLogVersion, kVariant, kBuildStamp, kModules);
    std::fflush(stdout);
    std::exit(0);
}

bool containsNoCase(const std::string& text, const char* word) {
    return strcasestr(text.c_str(), word) != nullptr;
}

// Looks for each word anywhere in the text, ignoring case, so separators do not matter:
// "SYSLOG,time" gives 1 + 4 = 5. Text with none of the words gives 0, while an absent option gives
// the system log alone.
int modeBitsFrom(const char* modeText) {
    if (!modeText) return LOG_MODE_SYSLOG;
    std::string mode(modeText, strnlen(modeText, 512));
    int bits = 0;
    if (containsNoCase(mode, "syslog")) bits += LOG_MODE_SYSLOG;
    if (containsNoCase(mode, "stdout")) bits += LOG_MODE_CONSOLE;
    if (containsNoCase(mode, "time")) bits += LOG_MODE_TIME;
    return bits;
}

// "any=3,mem=6": pairs of a module name and a decimal level.
void applyLevels(optionRecord& options) {
    if (!options.levelText) {
        slogAssignLevel(LOG_MOD_ANY, LOG_LEVEL_NOTICE);
        return;
    }
    options.levelGiven = 1;
    std::string text(options.levelText, strnlen(options.levelText, 512));
    // "any=3,mem=6" becomes "any 3 mem 6", which sscanf takes apart token by token; the %n count
    // moves p past what was read.
    for (char& c : text)
        if (c == ',' || c == '=') c = ' ';
    const char* p = text.c_str();
    for (;;) {
        char name[6] = {};
        int used = 0;
        if (std::sscanf(p, " %5s%n", name, &used) != 1) break;
        p += used;
        // A longer token cannot name a module: skip the rest of it.
        bool tooLong = *p && !std::isspace(static_cast<unsigned char>(*p));
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        // The level is read even after an overlong name, to keep names and levels in step:
        // "network=6,mem=3" drops the 6 and still sets mem. A name without a number after it ends
        // in the usage text.
        int level = 0;
        if (std::sscanf(p, " %d%n", &level, &used) != 1) usageAndExit();
        p += used;
        if (!tooLong) slogAssignLevelByName(name, level);
    }
}

void parseOptions(int argc, char** argv, optionRecord& options) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'v'},
        {"logmode", required_argument, nullptr, 'm'}, {"loglevel", required_argument, nullptr, 'l'},
        {"prefixid", required_argument, nullptr, 'r'}, {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "hvm:l:r:", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'v':
            std::printf("[%s] Build:[ %s ] %s-Version:[ %s ] \n", "ZAPR", kBuildStamp, kVariant, kLogVersion);
            std::fflush(stdout);
            std::exit(0);
        case 'm':
            options.modeText = optarg;
            break;
        case 'l':
            options.levelText = optarg;
            break;
        default:  // help, prefixid and anything unknown
            usageAndExit();
        }
    }
    // Applied after the loop, so -m and -l may come in either order and the last of each wins; the
    // log is opened before its levels are set.
    options.modeBits = modeBitsFrom(options.modeText);
    slogOpen("ZAPR", options.modeBits);
    applyLevels(options);
}

void logFromSettings() {
    int level = kobGetProfileInt(kSystemIni, "sipServerOptions", "nLogLevel", 3);
    slogOpen("ZAPR", LOG_MODE_SYSLOG | LOG_MODE_CONSOLE);
    slogAssignLevel(LOG_MOD_ANY, level);
}

}  // namespace

int main(int argc, char** argv) {
    bool detach = argc > 1 && std::strcmp(argv[1], "-d") == 0;
    // daemon(0, 1) changes to the root directory and leaves the standard streams open, so console
    // records still have somewhere to go.
    if (detach && ::daemon(0, 1) != 0) {
        std::perror("daemon");
        return -1;
    }
    optionRecord options{};
    // Both special words must bypass getopt, which would take -d, or the b of -byzero, for an
    // unknown option and end in usageAndExit().
    if (argc > 1 && std::strcmp(argv[1], "-byzero") != 0 && !detach) parseOptions(argc, argv, options);
    // Also the case for a start without arguments, with -d or with -byzero: levelGiven is still 0
    // from the initialiser.
    if (!options.levelGiven) logFromSettings();

    ZLOG(LOG_LEVEL_INFO, "version = %s build at %s %s\n\n", kServiceVersion, __DATE__, __TIME__);
    std::srand(policySeed());

    // A write cut off by a kill or power cut leaves its temporary beside the settings.
    int stale = fsRemoveStaleTemporaries("/config");
    if (stale > 0) ZLOG(LOG_LEVEL_WARNING, "Removed %d unfinished temporary files\n", stale);
    // A boot environment save cut off by a power cut is finished now.
    envRecover();

    chProcessLocal& process = uCSystemShareHelpergetGlobalObject();
    if (!process.CreateLocalThread(g_autoServer)) {
        ZLOG(LOG_LEVEL_ERROR, "Can't register thread [autoServer]\n");
        return -1;
    }
    msgStopLoopOnSignals(g_autoServer);
    // Set before OnThreadStart(), so the flag is there from the service's first step.
    if (argc == 2 && std::strcmp(argv[1], "-byzero") == 0) {
        byZero = 1;
        ZLOG(LOG_LEVEL_WARNING, "Run by Zero!\n");
    }
    runStatus().enable(true);
    // The service runs on the thread that entered main(): start hook, loop and stop hook are
    // called here in turn, and the loop's result becomes the exit status.
    g_autoServer.OnThreadStart();
    int result = g_autoServer.Run();
    g_autoServer.OnThreadStop();
    process.DestroyLocalThread(g_autoServer);
    return result;
}
