#include "daemonRig.h"

#include "busPeer.h"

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
    return waitForPhonePath(root, phonePath, timeoutMs);
}

bool daemonRig::startPeer(childProcess& peer, const std::string& name, const std::vector<std::string>& replies,
                          const std::vector<std::string>& options) {
    return startBusPeer(peer, root, name, replies, env, "/" + name + ".log", "", options);
}

bool daemonRig::startPeers(const std::vector<std::string>& guiReplies) {
    return startPeer(gui, "app_hxPhone", guiReplies) &&
           startPeer(net, "netServer", {"0x2012=1"}) && startPeer(cfg, "configServer", {"0xd0006=1"});
}

bool daemonRig::startDaemon(const std::vector<std::string>& args) { return ::startDaemon(daemon, root, args, env); }

int daemonRig::ctl(const std::vector<std::string>& args, std::string* out, int timeoutMs) {
    return runZaprctl(args, env, out, timeoutMs);
}

size_t daemonRig::count(const std::string& text) const { return sink.count(text); }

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
