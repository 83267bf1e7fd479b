#pragma once
#include <string>
#include <vector>

#include "zaproInfo.h"

// How far the runs since start have come; the values are those 0xb0009 reports.
enum class autoPoweronState : int {
    POWERON_NONE = 0,      // no run has finished since start
    POWERON_ADMITTED = 1,  // a run was admitted before the first one finished
    POWERON_DONE = 2,      // a run has finished
};

// What a launch operation gives back.
enum launchResult : int {
    LAUNCH_NO_RUN = -1,  // plug-and-play: nothing was launched, no run to report
    LAUNCH_EMPTY = 0,    // nothing fetched
    LAUNCH_FETCHED = 1,  // at least one file fetched
};

// Where a run finds its server and how it fetches the files. Keeps nothing between calls.
class autoLauncher {
public:
    static bool IsTr069Blocking();
    static int WaitNetworkReady();
    // The configured URL serves the first run after start only when bEnablePoweron says so:
    // poweron is the service's state when the launch starts.
    static launchResult LaunchUpgrade(autoPoweronState poweron);
    // gatePassed: the caller has tested the TR-069 gate, the configured URL need not again.
    static launchResult LaunchByPriority(autoPoweronState poweron, bool gatePassed = false);
    static launchResult LaunchDhcp(bool wait);
    static launchResult LaunchConfigUrl();
    static launchResult LaunchUrl(const std::string& url);
    static launchResult LaunchWithInfo(const ZaproInfo* info);
    // The URL a record's run fetches: its own, with the record's credentials when it has none.
    static std::string InfoUrl(const ZaproInfo& info);
    static launchResult UpgradeFromUrl(const std::string& url, const ZaproInfo* info);
    // Message 0xa1003: apply the local file "/tmp/xxx.cfg" in forced mode.
    static int ApplyLocalFile();

    // The URL text of a DHCP option's payload (hex text): the user-defined option, which may
    // hold an IPv4 address in hex, and a system option, which may carry a vendor sub-option
    // header.
    static std::string UserOptionUrl(const std::string& hex);
    static std::string SystemOptionUrl(const std::string& hex);
    // The URLs of the DHCP options file ("/tmp/plovant_dhcp_options"), in the order a run
    // tries them: the user-defined option, then the system options of the settings.
    static std::vector<std::string> DhcpOptionUrls();
    // The text with its placeholders replaced, "tftp://" in front when it names no scheme.
    static std::string WorkingUrl(const std::string& text);
};

// Set by "-byzero" on the command line: runs only on explicit request.
extern int byZero;
