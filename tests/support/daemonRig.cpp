#include "daemonRig.h"

#include <unistd.h>

daemonRig::daemonRig() : sink(root.host("/dev/log")), env{"ZAPR_ROOT=" + root.dir()} {}

void daemonRig::installBasics() {
    root.write("/phone/resource/zaproTranslator.xml", readHostFile(sourcePath("resources/zaproTranslator.xml")));
    root.write("/config/user/user.ini", "[PhoneSetting]\nEnLock = 0\n");
}

void daemonRig::settings(const std::string& autoProvision, const std::string& more) {
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\n" + autoProvision +
                   "\n[sipServerOptions]\nnLogLevel = 6\n" + more);
}

bool daemonRig::waitForFile(const std::string& phonePath, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (root.exists(phonePath)) return true;
        ::usleep(5000);
    }
    return false;
}

bool daemonRig::startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies,
                          const std::vector<std::string>& options) {
    std::vector<std::string> argv{buildPath("zaprctl"), "peer", name};
    for (const std::string& r : replies) argv.insert(argv.end(), {"--reply", r});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--log", root.host("/" + name + ".log")});
    return peer.start(argv, "/dev/null", env) && waitForFile("/tmp/.msgbus/" + name);
}

bool daemonRig::startPeers() {
    return startPeer(gui, "app_hxPhone", {"0x30007=1", "0xb000b=1", "0xb000c=1"}) &&
           startPeer(net, "netServer", {"0x2012=1"}) && startPeer(cfg, "configServer", {"0xd0006=1"});
}

bool daemonRig::startDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> argv{buildPath("autoServer")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Under memcheck the daemon takes many times longer to come up.
    return daemon.start(argv, root.host("/daemon.out"), env) && waitForFile("/tmp/.msgbus/autoServer", 60000);
}

int daemonRig::ctl(const std::vector<std::string>& args, std::string* out, int timeoutMs) {
    std::vector<std::string> argv{buildPath("zaprctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out, timeoutMs, env);
}

size_t daemonRig::count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& r : sink.records())
        if (r.find(text) != std::string::npos) ++n;
    return n;
}

bool daemonRig::waitRuns(size_t n, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (count("Autoprovision End >>>\n") >= n) return true;
        ::usleep(10000);
    }
    return false;
}

bool daemonRig::runBy(const std::vector<std::string>& message, int timeoutMs) {
    size_t before = count("Autoprovision End >>>\n");
    std::vector<std::string> args{"post", "autoServer"};
    args.insert(args.end(), message.begin(), message.end());
    return ctl(args) == 0 && waitRuns(before + 1, timeoutMs);
}

std::string daemonRig::peerLog(const std::string& name) const {
    return root.exists("/" + name + ".log") ? root.read("/" + name + ".log") : "";
}
