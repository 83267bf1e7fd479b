// Power cuts during resource installs. At any moment the installed file is old or new; the
// side file, and the validators' record beside it, claim the new download only once the
// install and its post-step are done; and the next run on what the disk held finishes the
// install, post-step and notice included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "binUpgrader.h"
#include "crashReplay.h"
#include "fileUpgrader.h"
#include "msgIds.h"
#include "platform/msgbus.h"
#include "platform/settings.h"
#include "platform/transferConfig.h"
#include "resourceFiles.h"
#include "servers.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

using files = crashReplay::files;

// The GUI: counts the notices of a new contact list.
class guiLoop : public chThreadLocal {
public:
    guiLoop() : chThreadLocal("app_hxPhone") {}
    int OnMessage(msgObject& msg) override {
        if (msg.message == MSG_CONTACTS_INSTALLED) ++m_nNotices;
        return 1;
    }
    std::atomic<int> m_nNotices{0};
};

struct resourceRow {
    const char* name;
    const char* usage;
    const char* fileType;
    const char* path;    // the item's path
    const char* served;  // the file's name on the server
    const char* target;  // where it is installed
    const char* output;  // what the post-step writes, or nullptr
    bool notice;         // the post-step tells the GUI
    bool tools;          // runs the phone's scaling script (a copying stand-in here)
    // Writes the old (0) or new (1) version of the served file.
    std::function<bool(const std::string& hostFile, int version)> make;
};

std::ostream& operator<<(std::ostream& os, const resourceRow& r) { return os << r.name; }

bool writeText(const std::string& hostFile, const std::string& text) {
    FILE* f = std::fopen(hostFile.c_str(), "wb");
    if (!f) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0;
}

std::string layout(int version) {
    std::string xml = "<dsskey>";
    for (int i = 0; i < 3; ++i)
        xml += "<item type=\"15\"><itemdata value=\"" + std::to_string(100 * version + i) + "\" line=\"1\"/></item>";
    return xml + "</dsskey>";
}

const testPki& pki() { return sharedTestPki(); }

// Last-Modified counts whole seconds: each version gets a time of its own, so that a file
// replaced within the second of its last fetch is not answered "not modified".
bool serveVersion(const resourceRow& row, const std::string& hostFile, int version) {
    if (!row.make(hostFile, version)) return false;
    const timeval when[2] = {{1700000000 + 100 * version, 0}, {1700000000 + 100 * version, 0}};
    return ::utimes(hostFile.c_str(), when) == 0;
}

const resourceRow kRows[] = {
    {"KeyLayout", "cover.memory_key", "xml", "/config/data/memorykey.xml", "mk.xml", "/config/data/memorykey.xml",
     "/config/user/hxPhone.ini", false, false,
     [](const std::string& f, int v) { return writeText(f, layout(v)); }},
    {"ContactList", "cover.contact_list", "xml", "/config/data/contactData.xml", "contacts.xml",
     "/config/data/contactData.xml", nullptr, true, false,
     [](const std::string& f, int v) { return writeText(f, "<contacts><c n=\"" + std::to_string(v) + "\"/></contacts>"); }},
    {"Wallpaper", "cover.wallpaper", "image", "/config/wallpaper/", "bg.png", "/config/wallpaper/bg.png", nullptr,
     false, true,
     [](const std::string& f, int v) { return writeText(f, "\x89PNG picture " + std::to_string(v)); }},
    {"Ringtone", "cover.ringtone", "wav", "/config/ringtone/", "Ring1.wav", "/config/ringtone/Ring1.wav", nullptr,
     false, false, [](const std::string& f, int v) { return makeWavFile(f, 3000, v + 1); }},
    {"ServerCertificate", "cover.server_cert", "cert", "/config/certs/server/", "WebServer.pem",
     "/config/certs/server/WebServer.pem", nullptr, false, false,
     [](const std::string& f, int v) { return writeText(f, readHostFile(v ? pki().clientPem : pki().serverCert) + readHostFile(pki().serverKey)); }},
};

class crashResourceTest : public ::testing::TestWithParam<resourceRow> {
protected:
    crashResourceTest() { dlSeamResetConfig(); }
    ~crashResourceTest() override { dlSeamResetConfig(); }

    bool install() {
        const resourceRow& row = GetParam();
        zaproItem item;
        item.kind = "bin";
        item.name = item.usage = row.usage;
        item.fileType = row.fileType;
        item.path = row.path;
        item.value = http.url(std::string("/") + row.served);
        zaproItemGroup group{&item};
        std::unique_ptr<autoFileUpgrader> upgrader = createUpgrader(UPGRADER_BIN);
        return upgrader && upgrader->upgradeItems(group);
    }

    // The next run on a crash state, in the test's own root (where the GUI's bus is): what
    // the disk then holds, and whether the GUI heard.
    files rerun(const files& state, bool& told) {
        for (const auto& f : filesBelow(root.dir()))
            if (!state.count(f.first)) ::unlink((root.dir() + f.first).c_str());
        writeState(state, root.dir());
        ::chmod(root.host("/phone/scripts/imageScale.sh").c_str(), 0755);
        settingsSeamReset();
        const int notices = gui.m_nNotices.load();
        install();
        told = gui.m_nNotices.load() > notices;
        settingsSeamReset();
        return filesBelow(root.dir());
    }

    testRoot root;
    testClock clock;
    tempDir served;
    httpServer http;
    guiLoop gui;
};

TEST_P(crashResourceTest, CutInstallIsNeverTakenForDoneAndIsFinishedNextRun) {
    const resourceRow& row = GetParam();
    if (row.tools) SKIP_WHERE_TOOLS_RUN_FOR_REAL();
    ASSERT_TRUE(http.start(served.path()));
    ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(gui));
    const std::string file = served.file(row.served);
    const std::string side = std::string(row.target) + ".MD5";
    const std::string val = std::string(row.target) + ".VAL";
    if (row.tools) {
        root.write("/phone/scripts/imageScale.sh", "#!/bin/sh\ncp \"$1\" \"$4\" && echo 1 > /tmp/imageScale.out\n");
        ASSERT_EQ(::chmod(root.host("/phone/scripts/imageScale.sh").c_str(), 0755), 0);
    }
    ASSERT_TRUE(serveVersion(row, file, 0));
    ASSERT_TRUE(install());
    ASSERT_TRUE(versionOf(filesBelow(root.dir()), val).has_value());
    ASSERT_TRUE(serveVersion(row, file, 1));
    settingsSeamReset();
    const files before = filesBelow(root.dir());
    crashReplay replay(root.dir());
    ASSERT_TRUE(install());
    replay.stop();
    const files after = filesBelow(root.dir());
    ASSERT_NE(versionOf(before, row.target), versionOf(after, row.target));
    ASSERT_TRUE(versionOf(after, side).has_value());
    const std::optional<std::string> newSide = versionOf(after, side);
    const std::optional<std::string> newVal = versionOf(after, val);
    ASSERT_TRUE(newVal.has_value());

    std::vector<std::string> judged{row.target};
    if (row.output) judged.push_back(row.output);
    // The post-step's file is written a section at a time: only its end is judged.
    auto sound = [&](const files& state) -> std::string {
        std::string fault = oldOrNew(state, row.target, versionOf(before, row.target), versionOf(after, row.target));
        if (!fault.empty()) return fault;
        const bool claimed = versionOf(state, side) == newSide;
        // The validators may be sent only where the side file they name stands.
        if (versionOf(state, val) == newVal && !claimed) return val + " outlives the record of its install";
        if (claimed)
            for (const std::string& name : judged)
                if (versionOf(state, name) != versionOf(after, name)) return side + " claims an install not done: " + name;
        bool told = false;
        const files next = rerun(state, told);
        for (const std::string& name : judged)
            if (versionOf(next, name) != versionOf(after, name)) return "the next run left " + name + " unfinished";
        if (versionOf(next, side) != newSide) return "the next run did not record " + side;
        if (versionOf(next, val) != newVal) return "the next run did not record " + val;
        if (row.notice && !claimed && !told) return "the next run did not tell the GUI";
        return "";
    };
    crashReplay::result r = replay.replay(sound);
    for (size_t i = 0; i < r.faults.size() && i < 5; ++i) ADD_FAILURE() << r.faults[i];
    EXPECT_GT(r.states, 1u);
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(gui);
}

INSTANTIATE_TEST_SUITE_P(Resources, crashResourceTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<resourceRow>& info) { return std::string(info.param.name); });

}  // namespace
