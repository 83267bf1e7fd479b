// The ROM installer and the ROM upgrader: images from a loopback HTTP server, a GUI on a
// loop thread of the test, the tool carried in the image run as a child the test sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fileUpgrader.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "romPlans.h"
#include "firmware/romInstaller.h"
#include "firmware/romSignature.h"
#include "romKeys.h"
#include "romReseal.h"
#include "firmware/romUpgrader.h"
#include "log.h"
#include "fileFlash.h"
#include "logSink.h"
#include "privateNetEnv.h"
#include "platform/devactions.h"
#include "platform/msgbus.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/transfer.h"
#include "platform/transferConfig.h"
#include "process.h"
#include "runHooks.h"
#include "servers.h"
#include "testClock.h"
#include "testRoot.h"
#include "testSeams.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new privateNetEnv);

// The tool writes its arguments and a copy of the ROM file it was given, then exits with
// the status given. It finds the ROM file in the phone root when it runs on a host.
std::string toolScript(int status) {
    return "#!/bin/sh\n"
           "rom=\"$2\"; [ -n \"$ZAPR_ROOT\" ] && [ -f \"$ZAPR_ROOT$2\" ] && rom=\"$ZAPR_ROOT$2\"\n"
           "log=\"${rom%/*}/tool.log\"\n"
           "echo \"$@\" > \"$log\"\n"
           "cp \"$rom\" \"$log.rom\"\n"
           "exit " +
           std::to_string(status) + "\n";
}

romImagePlan imagePlan(int toolStatus = 0) {
    std::string rootfs(300000, '\0');
    for (size_t i = 0; i < rootfs.size(); ++i) rootfs[i] = static_cast<char>(i * 7);
    return t28Image({romBlock(2, "installer", "1.0", toolScript(toolStatus)),
                     romBlock(0, "kernel", "2.0", std::string(4000, 'k')), romBlock(5, "rootfs", "3.1", rootfs)});
}

class recordingHooks : public autoRunHooks {
public:
    void RequestReboot() override { m_bReboot = true; }
    bool IsRebootPending() const override { return m_bReboot; }
    void NotifyGuiUpgrade(int, bool) override {}
    int WaitTalkIdle(int) override { return 1; }
    bool m_bReboot = false;
};

// Device actions that stop nothing of the machine: kills, syncs and unmounts are counted,
// the tool runs as a child of the test inside the phone root, the flash is the stand-in.
class recordingActions : public fileFlashActions {
public:
    void reboot(const char*) override { ++m_nReboots; }
    int killProcess(int, int) override {
        ++m_nKills;
        return 0;
    }
    int forceUnmount(const char* path) override {
        m_vUnmounts.push_back(path ? path : "");
        return 0;
    }
    void syncFileSystems() override { ++m_nSyncs; }
    int runInstallerTool(const std::vector<std::string>& argv, runMode mode) override {
        m_vArgv = argv;
        std::vector<std::string> inRoot = argv;
        inRoot[0] = phonePath(argv[0]);
        // The installer's environment is clean: the tool learns the root from env(1).
        inRoot.insert(inRoot.begin(), {"/usr/bin/env", "ZAPR_ROOT=" + phoneRoot()});
        return deviceActions::runInstallerTool(inRoot, mode);
    }
    int m_nKills = 0;
    int m_nSyncs = 0;
    int m_nReboots = 0;
    std::vector<std::string> m_vArgv;
    std::vector<std::string> m_vUnmounts;
};

// The GUI: answers 0x10009 with the reply it was given.
class guiLoop : public chThreadLocal {
public:
    guiLoop() : chThreadLocal("app_hxPhone") {}
    int OnMessage(msgObject& msg) override {
        if (msg.message != 0x10009) return 0;
        ++m_nAsked;
        if (m_onAsk) m_onAsk();
        msg.ReplyMessage(m_nReply.load());
        return 1;
    }
    std::function<void()> m_onAsk;  // runs while the installer waits for the answer
    std::atomic<long> m_nReply{1};
    std::atomic<int> m_nAsked{0};
};

class romInstallerTest : public ::testing::Test {
protected:
    romInstallerTest() : m_sink(m_root.host("/dev/log")) {}

    void SetUp() override {
        if (!privateNetEnv::ready()) GTEST_SKIP() << "no private network";
        slogOpen("ZAPR", LOG_MODE_SYSLOG);
        slogAssignLevel(LOG_MOD_ANY, 6);
        setRunHooks(&m_hooks);
        setDevActions(&m_actions);
        m_root.write("/boot/version.xml",
                     "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n<module name=\"uboot\" version=\"1\"/>\n</rom>\n");
        m_root.write("/proc/hwversion", "28.0.0.4\n");
        m_root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 28.71.0.1\n");
        m_root.write("/config/system/system.ini", "[AutoProvision]\nDowngrade = 0\n");
        m_root.write("/tmp/.keep", "");
        m_root.write("/dev/mtd3", std::string(2 * kHostMtdEraseSize, '\xff'));
        ASSERT_TRUE(m_http.start(m_site.path()));
        ASSERT_TRUE(uCSystemShareHelpergetGlobalObject().LaunchLocalThread(m_gui));
    }
    void TearDown() override {
        uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(m_gui);
        setDevActions(nullptr);
        setRunHooks(nullptr);
        slogOpen("ZAPR", 0);
    }

    std::string serve(const romImagePlan& plan) {
        m_strImage = romImageBytes(plan);
        m_site.write("fw.rom", m_strImage);
        return m_http.url("/fw.rom");
    }
    bool run(const std::string& url) {
        bool ok = ux9_romInstaller().Run(url.c_str());
        m_sink.drain(10);
        if (std::getenv("FW_TEST_LOG")) std::fputs(m_sink.all().substr(0, 6000).c_str(), stderr);
        return ok;
    }
    size_t requests() const { return m_http.requests().size(); }
    bool logged(const std::string& text) const { return m_sink.has(text); }
    bool needSync() const {
        std::string flash = m_root.read("/dev/mtd3");
        return flash.find(std::string("NeedSync=1\0\0", 12)) != std::string::npos;
    }
    // What a phone installs from the image: its header and the firmware blocks.
    std::string expectedRom() const { return expectedRomOf(m_strImage); }
    static std::string expectedRomOf(const std::string& image) {
        auto at = [&](size_t offset) { return romLayout::get32(reinterpret_cast<const unsigned char*>(image.data()) + offset); };
        size_t header = at(4);
        size_t tool = at(header + romLayout::kBlkTotalAt);
        return image.substr(0, header) + image.substr(header + tool);
    }
    // Where each block of the image starts.
    std::vector<size_t> blockStarts() const {
        std::vector<size_t> starts;
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_strImage.data());
        for (size_t at = romLayout::get32(bytes + 4); at < m_strImage.size(); at += romLayout::get32(bytes + at + romLayout::kBlkTotalAt))
            starts.push_back(at);
        return starts;
    }
    // A fresh install of the same image: what the last one left is gone.
    void forgetLastInstall() {
        for (const char* file : {"/config/firmware.tried", "/tmp/tool.log", "/tmp/tool.log.rom"}) ::unlink(m_root.host(file).c_str());
        m_sink.clear();
    }
    // Requests from the from-th on that hold text.
    size_t requestsWith(const std::string& text, size_t from = 0) const {
        const std::vector<std::string> all = m_http.requests();
        return static_cast<size_t>(std::count_if(all.begin() + static_cast<long>(std::min(from, all.size())), all.end(),
                                                 [&](const std::string& r) { return r.find(text) != std::string::npos; }));
    }

    testRoot m_root;
    logSink m_sink;
    testClock m_clock;
    recordingHooks m_hooks;
    recordingActions m_actions;
    tempDir m_site;
    httpServer m_http;
    guiLoop m_gui;
    std::string m_strImage;
};

}  // namespace

TEST_F(romInstallerTest, InstallsFromHttp) {
    ASSERT_TRUE(run(serve(imagePlan())));
    EXPECT_EQ(m_gui.m_nAsked.load(), 1);
    EXPECT_EQ(requests(), 2u);  // the header prefetch, then the stream
    EXPECT_GT(m_actions.m_nKills, 0);
    EXPECT_EQ(m_actions.m_nSyncs, 2);
    EXPECT_EQ(m_actions.m_vArgv, (std::vector<std::string>{"/tmp/firmware.too", "-e", "/tmp/firmware.rom", "-q"}));
    EXPECT_EQ(m_root.read("/tmp/tool.log"), "-e /tmp/firmware.rom -q\n");
    EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom());
    struct stat st {};
    ASSERT_EQ(::stat(m_root.host("/tmp/firmware.too").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(needSync());
    EXPECT_EQ(m_actions.m_vUnmounts, std::vector<std::string>{"/config"});
    EXPECT_TRUE(logged("install successfully\n"));
    EXPECT_TRUE(logged("SYNC end\n"));
    EXPECT_EQ(m_sink.count("Firmware image is unsigned\n"), 1u);  // no firmware key installed
    // The reboot belongs to the run.
    EXPECT_FALSE(m_hooks.m_bReboot);
    EXPECT_EQ(m_actions.m_nReboots, 0);
}

TEST_F(romInstallerTest, RefusedBeforeTheGuiIsAsked) {
    struct refusal {
        const char* name;
        std::string url;
        const char* log;
    };
    romImagePlan older = imagePlan();
    older.version = "28.70.9.255";
    romImagePlan sameVersion = imagePlan();
    sameVersion.version = "28.71.0.1";
    m_site.write("older.rom", romImageBytes(older));
    m_site.write("same.rom", romImageBytes(sameVersion));
    m_site.write("junk.rom", std::string(600, 'x'));
    const refusal cases[] = {
        {"older", m_http.url("/older.rom"), "Can't upgrade to this version(28.70.9.255)!\n"},
        {"same version", m_http.url("/same.rom"), "err for same version:28.71.0.1\n"},
        {"no ROM header", m_http.url("/junk.rom"), "rom head size err\n"},
        {"missing", m_http.url("/none.rom"), "Error read ROM Head\n"},
        {"invalid URL", "", "Invalid server url\n"},
    };
    for (const refusal& c : cases) {
        m_sink.clear();
        EXPECT_FALSE(run(c.url)) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name << m_sink.all();
    }
    EXPECT_EQ(m_gui.m_nAsked.load(), 0);
    EXPECT_EQ(m_actions.m_nKills, 0);
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
}

TEST_F(romInstallerTest, GuiReplyingZeroStopsEverythingBeforeTheDownload) {
    m_gui.m_nReply = 0;
    EXPECT_FALSE(run(serve(imagePlan())));
    EXPECT_EQ(m_gui.m_nAsked.load(), 1);
    EXPECT_TRUE(logged("talking....update later!\n"));
    EXPECT_EQ(requests(), 1u);  // the header only
    EXPECT_EQ(m_actions.m_nKills, 0);
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
    EXPECT_FALSE(needSync());
}

TEST_F(romInstallerTest, ToolExitingNonZeroIsAFailureThatStillReboots) {
    EXPECT_FALSE(run(serve(imagePlan(1))));
    EXPECT_TRUE(logged("abnormally exit installer,"));
    EXPECT_FALSE(logged("install successfully\n"));
    EXPECT_TRUE(m_root.exists("/tmp/tool.log"));
    // The phone is stopped and "/config" unmounted: the run must end with the reboot.
    EXPECT_TRUE(m_hooks.m_bReboot);
    EXPECT_TRUE(needSync());
}

TEST_F(romInstallerTest, StreamCutInsideABlockRunsNoToolAndLeavesNoRomFile) {
    serve(imagePlan());
    // The header comes whole; every stream of the image breaks off inside the last block.
    EXPECT_FALSE(run(m_http.url("/drop/fw.rom")));
    EXPECT_EQ(requests(), 4u);  // the header and three attempts
    EXPECT_TRUE(logged("failed to read url,"));
    EXPECT_TRUE(m_actions.m_vArgv.empty());
    EXPECT_FALSE(m_root.exists("/tmp/tool.log"));
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
    EXPECT_FALSE(m_root.exists("/tmp/firmware.too"));
    // The phone was stopped for it: the one reboot brings it back, and the log says why.
    EXPECT_FALSE(needSync());
    EXPECT_TRUE(m_hooks.m_bReboot);
    EXPECT_TRUE(logged("failed (error 22); the phone was stopped for it and reboots\n")) << m_sink.all();
}

// Each stream of the image breaks where the table says; the next one asks for the rest
// from the end of the last verified block, and the tool gets the same ROM file as uncut.
TEST_F(romInstallerTest, ACutImageGoesOnAtItsLastVerifiedBlock) {
    const std::string url = serve(imagePlan());
    const std::vector<size_t> at = blockStarts();  // tool, kernel, rootfs
    ASSERT_EQ(at.size(), 3u);
    const std::string whole = std::to_string(m_strImage.size());
    struct cutCase {
        const char* name;
        std::vector<size_t> cuts;     // of the streams, after the header's prefetch
        std::vector<size_t> resumed;  // where the streams after them start
    } cases[] = {
        {"inside a block header", {at[2] + 20}, {at[2]}},
        {"inside block data", {at[2] + 150000}, {at[2]}},
        {"at a block's end", {at[2]}, {at[2]}},
        {"in the kernel's data, then in the last piece", {at[1] + 1000, m_strImage.size() - 1}, {at[1], at[2]}},
        // Four streams: each one that went on and verified a block does not count as an attempt.
        {"a cut in every block", {at[1] - 10, at[1] + 1000, at[2] + 20}, {at[0], at[1], at[2]}},
    };
    ASSERT_GT(at[1] - 10, 256u);  // past the first read, inside the tool's data
    int generation = 0;
    for (const cutCase& c : cases) {
        forgetLastInstall();
        std::string cuts = "cuts=" + whole;
        for (size_t cut : c.cuts) cuts += "," + std::to_string(cut);
        m_http.control("generation=" + std::to_string(++generation) + "\n" + cuts + "\n");
        const size_t before = requests();
        ASSERT_TRUE(run(url)) << c.name << m_sink.all();
        EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom()) << c.name;
        EXPECT_EQ(requests() - before, 2 + c.cuts.size()) << c.name;
        for (size_t offset : c.resumed) {
            EXPECT_EQ(requestsWith("range=bytes=" + std::to_string(offset) + "- if-range=\"", before),
                      static_cast<size_t>(std::count(c.resumed.begin(), c.resumed.end(), offset)))
                << c.name << offset;
            EXPECT_TRUE(logged(" offset " + std::to_string(offset) + "\n")) << c.name;
        }
        EXPECT_TRUE(logged("Resume rom at block ")) << c.name;
    }
    // FTP goes on with REST once the header it prefetches again is the one checked.
    ftpServer ftp;
    ASSERT_TRUE(ftp.start(m_site.path()));
    ftp.control("cuts=" + whole + "," + std::to_string(at[2] + 150000) + "\n");
    forgetLastInstall();
    ASSERT_TRUE(run(ftp.url("/fw.rom"))) << m_sink.all();
    EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom());
    EXPECT_TRUE(logged("Resume rom at block 2 offset " + std::to_string(at[2]) + "\n")) << m_sink.all();
}

// A server that does not go on, or an image that changed, starts the stream over: a whole
// image from 0 into emptied files, and one whose header changed is refused.
TEST_F(romInstallerTest, AStreamThatCannotGoOnStartsOverFromTheImagesStart) {
    const std::string url = serve(imagePlan());
    const std::vector<size_t> at = blockStarts();
    romImagePlan changed = imagePlan();
    changed.blocks[2].data[1000] ^= 0x5a;  // same sizes, so the same ROM header
    romImagePlan newer = imagePlan();
    newer.version = "28.73.0.1";
    struct restartCase {
        const char* name;
        std::string control;
        const romImagePlan* second;  // the image from the second stream on, if another
        bool installs;
        const char* log;
    } cases[] = {
        {"range ignored", "ignore_range=1", nullptr, true, "Restart rom at offset 0: the stream did not go on at offset "},
        {"range answered from another byte", "bad_range=1", nullptr, true, "rom server refused to go on at offset "},
        {"no validators: no range asked", "etag=0\nlast_modified=0", nullptr, true, "Restart rom at offset 0"},
        {"blocks changed", "swap_after=2", &changed, true, "Restart rom at offset 0"},
        {"header changed", "swap_after=2", &newer, false, "the streamed ROM header is not the one checked before\n"},
    };
    int generation = 0;
    for (const restartCase& c : cases) {
        forgetLastInstall();
        const std::string second = c.second ? romImageBytes(*c.second) : m_strImage;
        ::unlink(m_site.file("fw.rom.v2").c_str());
        if (c.second) m_site.write("fw.rom.v2", second);
        m_http.control("generation=" + std::to_string(++generation) + "\ncuts=" + std::to_string(m_strImage.size()) +
                       "," + std::to_string(at[2] + 150000) + "\n" + c.control + "\n");
        EXPECT_EQ(run(url), c.installs) << c.name << m_sink.all();
        EXPECT_TRUE(logged(c.log)) << c.name << m_sink.all();
        if (c.installs) EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRomOf(second)) << c.name;
        else EXPECT_FALSE(m_root.exists("/tmp/tool.log.rom")) << c.name;
    }
    EXPECT_EQ(requestsWith("range=bytes=" + std::to_string(at[2]) + "- if-range="), 4u);
}

TEST_F(romInstallerTest, NothingToInstallWhenEveryModuleIsInstalled) {
    m_root.write("/boot/version.xml",
                 "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n<module name=\"kernel\" version=\"2.0\"/>\n"
                 "<module name=\"rootfs\" version=\"3.1\"/>\n</rom>\n");
    const std::string url = serve(imagePlan());
    EXPECT_FALSE(run(url));
    EXPECT_TRUE(logged("nothing need to install\n"));
    EXPECT_TRUE(m_actions.m_vArgv.empty());
    EXPECT_FALSE(needSync());
    EXPECT_TRUE(m_hooks.m_bReboot);
    // Remembered: the next power-on does not stop the phone for it again.
    m_hooks.m_bReboot = false;
    EXPECT_FALSE(run(url));
    EXPECT_EQ(m_gui.m_nAsked.load(), 1);
    EXPECT_FALSE(m_hooks.m_bReboot);
}

TEST_F(romInstallerTest, AFailedImageIsTriedAgainOnlyOnceItChangedOrTheBackOffPassed) {
    serve(imagePlan());
    const std::string bad = m_http.url("/drop/fw.rom");
    ASSERT_FALSE(run(bad));
    ASSERT_TRUE(m_hooks.m_bReboot);
    EXPECT_NE(m_root.read("/config/firmware.tried").find("url=" + bad + "\n"), std::string::npos);
    struct retry {
        const char* name;
        std::function<void()> before;
        bool tried;
    };
    const retry steps[] = {
        {"the same image at once", [] {}, false},
        {"23 hours later", [&] { m_clock.advance(23LL * 3600 * 1000); }, false},
        {"after the day of back-off", [&] { m_clock.advance(2LL * 3600 * 1000); }, true},
        {"at once after that failure", [] {}, false},
        {"a changed image", [&] {
             romImagePlan other = imagePlan();
             other.version = "28.73.0.1";
             serve(other);
         }, true},
    };
    for (const retry& step : steps) {
        step.before();
        m_hooks.m_bReboot = false;
        m_sink.clear();
        const int asked = m_gui.m_nAsked.load();
        EXPECT_FALSE(run(bad)) << step.name;
        EXPECT_EQ(m_gui.m_nAsked.load() > asked, step.tried) << step.name;
        EXPECT_EQ(m_hooks.m_bReboot, step.tried) << step.name;
        EXPECT_EQ(logged("was tried before; not tried again until it changes or 24 h passed\n"), !step.tried) << step.name;
    }
    // An installed image is remembered too, before "/config" is unmounted for its tool.
    const std::string good = m_http.url("/fw.rom");
    EXPECT_TRUE(run(good));
    EXPECT_NE(m_root.read("/config/firmware.tried").find("url=" + good + "\n"), std::string::npos);
}

TEST_F(romInstallerTest, OnlyAPositiveGuiAnswerIsConsent) {
    const std::string url = serve(imagePlan());
    // -1 is also what the bus gives for a GUI that died or let the time pass.
    for (long reply : {-1L, -3L}) {
        m_gui.m_nReply = reply;
        m_sink.clear();
        EXPECT_FALSE(run(url)) << reply;
        EXPECT_TRUE(logged("GUI gave no consent to the upgrade (reply " + std::to_string(reply) + " within 600 s)"))
            << m_sink.all();
    }
    // A GUI that never starts: the wait ends on the service clock.
    uCSystemShareHelpergetGlobalObject().ShutdownLocalThread(m_gui);
    m_sink.clear();
    EXPECT_FALSE(run(url));
    EXPECT_TRUE(logged("GUI did not start within 600 s, no upgrade\n"));
    EXPECT_EQ(requests(), 3u);  // the headers only
    EXPECT_EQ(m_actions.m_nKills, 0);
    EXPECT_FALSE(m_hooks.m_bReboot);
}

TEST_F(romInstallerTest, AnImageSwappedWhileTheGuiIsAskedIsRefusedBeforeThePhoneStops) {
    const std::string url = serve(imagePlan());
    romImagePlan older = imagePlan();
    older.version = "28.60.0.1";  // the downgrade rule refuses it when served directly
    m_gui.m_onAsk = [&] { m_site.write("fw.rom", romImageBytes(older)); };
    EXPECT_FALSE(run(url));
    EXPECT_TRUE(logged("the streamed ROM header is not the one checked before\n")) << m_sink.all();
    EXPECT_EQ(m_actions.m_nKills, 0);
    EXPECT_TRUE(m_actions.m_vArgv.empty());
    EXPECT_FALSE(needSync());
    EXPECT_FALSE(m_hooks.m_bReboot);
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
}

TEST_F(romInstallerTest, AnImageWithoutAToolLeavesTheBootEnvironmentAndConfigAlone) {
    romImagePlan unchecked = imagePlan();
    unchecked.blocks[0].verifyKind = 0;
    romImagePlan toolless = imagePlan();
    toolless.blocks.erase(toolless.blocks.begin());
    for (const romImagePlan& plan : {unchecked, toolless}) {
        m_hooks.m_bReboot = false;
        m_sink.clear();
        EXPECT_FALSE(run(serve(plan)));
        EXPECT_TRUE(logged("no installer tool in the image, nothing installed\n")) << m_sink.all();
        EXPECT_FALSE(needSync());
        EXPECT_TRUE(m_actions.m_vUnmounts.empty());
        EXPECT_TRUE(m_actions.m_vArgv.empty());
        EXPECT_EQ(m_actions.m_nSyncs, 0);
        // Only the stop forced the reboot; the image is remembered.
        EXPECT_TRUE(m_hooks.m_bReboot);
        EXPECT_TRUE(m_root.exists("/config/firmware.tried"));
    }
}

TEST_F(romInstallerTest, AToolThatNeverEndsIsKilledAndThePhoneReboots) {
    romImagePlan plan = imagePlan();
    plan.blocks[0].data = "#!/bin/sh\necho started > \"$ZAPR_ROOT/tmp/tool.log\"\nexec sleep 600\n";
    const std::string url = serve(plan);
    bool ok = true;
    std::atomic<bool> done{false};
    std::thread installer([&] {
        ok = ux9_romInstaller().Run(url.c_str());
        done = true;
    });
    for (int i = 0; i < 2000 && !m_root.exists("/tmp/tool.log"); ++i) ::usleep(10000);
    EXPECT_TRUE(m_root.exists("/tmp/tool.log"));
    // The tool may write its line before the installer starts its wait: the clock moves
    // on until the installer gives up, so no order of the two can hang the test.
    for (int i = 0; i < 2000 && !done; ++i) {
        m_clock.advance(3601LL * 1000);
        ::usleep(10000);
    }
    installer.join();
    m_sink.drain(10);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(" did not end within 3600 s, killed\n")) << m_sink.all();
    EXPECT_TRUE(m_hooks.m_bReboot);
}

TEST_F(romInstallerTest, WhileOurToolRunsNoInstallStartsAndItsFilesStayAsTheyWere) {
    const std::string url = serve(imagePlan());
    {
        uniqueFd held = fsTryLock("/tmp/firmware.lock");  // as a tool left running holds it
        ASSERT_TRUE(held.valid());
        EXPECT_FALSE(run(url));
        EXPECT_TRUE(logged("An installer tool is still running, no new installation\n"));
        EXPECT_EQ(m_gui.m_nAsked.load(), 0);
    }
    // A tool still reading the ROM file of an earlier run goes on reading that file.
    m_root.write("/tmp/firmware.rom", "earlier ROM");
    std::ifstream earlier(m_root.host("/tmp/firmware.rom"));
    ASSERT_TRUE(run(url));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier ROM");
    EXPECT_TRUE(m_root.read("/tmp/firmware.rom") == expectedRom());
}

TEST_F(romInstallerTest, RomStreamsHaveTheirOwnSizeLimit) {
    // The configuration files' maximum is far below the image; the ROM limit is not.
    const int configMax = 100000;
    ASSERT_EQ(dl_set_option(DL_OPT_MAX_SIZE, &configMax), 0);
    EXPECT_TRUE(run(serve(imagePlan()))) << m_sink.all();
    // An image above the ROM limit is refused by the prefetch, before the GUI is asked.
    m_root.write("/config/system/system.ini", "[AutoProvision]\nDowngrade = 0\nnRomMaxSizeMiB = 1\n");
    romImagePlan big = imagePlan();
    big.blocks[2].data = std::string(1200000, 'r');
    m_sink.clear();
    EXPECT_FALSE(run(serve(big)));
    EXPECT_TRUE(logged("Maximum file size exceeded")) << m_sink.all();
    EXPECT_EQ(m_gui.m_nAsked.load(), 1);
    dlSeamResetConfig();
}

TEST_F(romInstallerTest, InstallsOverFtpWithCredentialsAndOverTftp) {
    serve(imagePlan());
    ftpServer ftp("u", "p/w#1");
    tftpServer tftp;
    ASSERT_TRUE(ftp.start(m_site.path()));
    ASSERT_TRUE(tftp.start(m_site.path()));
    std::vector<zaproItem> items(6);
    const std::pair<const char*, std::string> parts[] = {{"server_type", "ftp"},  {"server_ip", "127.0.0.1"},
                                                         {"server_port", std::to_string(ftp.port())},
                                                         {"login_name", "u"}, {"login_pswd", "p/w#1"},
                                                         {"firmware_name", "fw.rom"}};
    zaproItemGroup group;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].key = parts[i].first;
        items[i].value = parts[i].second;
        group.push_back(&items[i]);
    }
    for (const std::string& url : {romUrlFromParts(group), tftp.url("/fw.rom")}) {
        ::unlink(m_root.host("/tmp/tool.log.rom").c_str());
        EXPECT_TRUE(run(url)) << url << m_sink.all();
        EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom()) << url;
    }
}

TEST(romDowngrade, SecondAndFourthNumbersDecide) {
    struct downgradeCase {
        const char* image;
        unsigned flags;
        int downgrade;
        const char* installed;
        bool allowed;
    } cases[] = {
        {"28.72.0.1", 0, 0, "28.71.0.120", true},      {"28.71.5.120", 0, 0, "28.71.0.120", true},
        {"28.70.9.255", 0, 0, "28.71.0.120", false},   {"28.71.0.119", 0, 0, "28.71.0.120", false},
        {"1.71.0.121", 0, 0, "28.71.0.120", true},     {"28.72.0.1", 0, 0, "", false},
        {"28.70.0.1", 0, 1, "28.71.0.120", true},      {"28.70.0.1", 0x1, 0, "28.71.0.120", true},
        {"28.70.0.1", 0x10000, 0, "28.71.0.120", true}, {"28.70.0.1", 0x20000, 0, "28.71.0.120", true},
        {"garbage", 0, 0, "28.71.0.120", true},        {"28.72.0.1", 0, 0, "not.a.version", false},
    };
    for (const downgradeCase& c : cases)
        EXPECT_EQ(romVersionAllowed(c.image, c.flags, c.downgrade, c.installed), c.allowed)
            << c.image << " over " << c.installed;
}

TEST(romUpgrader, UrlFromItsParts) {
    struct urlCase {
        std::vector<std::pair<const char*, const char*>> parts;
        const char* url;
    } cases[] = {
        {{{"server_type", "ftp"}, {"server_ip", "10.0.0.1"}, {"server_port", "2121"}, {"login_name", "u"},
          {"login_pswd", "p"}, {"firmware_name", "fw.rom"}},
         "ftp://u:p@10.0.0.1:2121/fw.rom"},
        {{{"server_type", "http"}, {"http_url", "http://h/dir"}, {"firmware_name", "fw.rom"}}, "http://h/dir/fw.rom"},
        {{{"server_type", "http"}, {"http_url", "http://h/dir/"}, {"firmware_name", "fw.rom"}}, "http://h/dir/fw.rom"},
        {{{"server_type", "HTTP"}, {"http_url", "http://h/dir/"}, {"server_ip", "10.0.0.2"}, {"firmware_name", "fw.rom"}},
         "HTTP://10.0.0.2/fw.rom"},
        {{{"server_ip", "10.0.0.1"}, {"firmware_name", "fw.rom"}, {"server_port", ""}}, "tftp://10.0.0.1/fw.rom"},
        {{{"server_ip", "10.0.0.1"}, {"server_ip", "10.0.0.3"}, {"colour", "red"}, {"firmware_name", "a"}},
         "tftp://10.0.0.3/a"},
        {{{"server_type", "ftp"}, {"firmware_name", "fw.rom"}}, ""},
        {{{"server_type", "ftp"}, {"server_ip", "10.0.0.1"}, {"login_name", "a@b"}, {"login_pswd", "p/w#1"},
          {"firmware_name", "fw.rom"}},
         "ftp://a@b:p%2Fw%231@10.0.0.1/fw.rom"},
    };
    for (const urlCase& c : cases) {
        std::vector<zaproItem> items(c.parts.size());
        zaproItemGroup group;
        for (size_t i = 0; i < c.parts.size(); ++i) {
            items[i].key = c.parts[i].first;
            items[i].value = c.parts[i].second;
            group.push_back(&items[i]);
        }
        EXPECT_EQ(romUrlFromParts(group), c.url);
    }
    // Escaped user and password parse back whole.
    netUrl back = parseUrl("ftp://a@b:p%2Fw%231@10.0.0.1/fw.rom");
    EXPECT_EQ(back.host, "10.0.0.1");
    EXPECT_EQ(back.user, "a@b");
    EXPECT_EQ(back.password, "p/w#1");
}

TEST(romUpgrader, IsTheFactorysRomKindAndRefusesAnEmptyUrl) {
    testRoot root;
    auto upgrader = createUpgrader(UPGRADER_ROM);
    ASSERT_NE(dynamic_cast<autoRomUpgrader*>(upgrader.get()), nullptr);
    zaproItemGroup empty;
    EXPECT_FALSE(upgrader->upgradeItems(empty));
    zaproItem a, b;
    a.key = "server_type";
    a.value = "ftp";
    b.key = "firmware_name";
    b.value = "fw.rom";
    zaproItemGroup noHost{&a, &b};
    EXPECT_FALSE(upgrader->upgradeItems(noHost));
}

// ---- signed images: a firmware key installed makes the signature beside the image mandatory

TEST_F(romInstallerTest, ASignedImageInstallsOnceTheFirmwareKeyIsInstalled) {
    const romKeyPair keys = makeRomKeys();
    m_root.write(kFirmwareKeyFile, keys.publicPem);
    const std::string url = serve(imagePlan());
    m_site.write("fw.rom.sig", signRomImage(keys.privatePem, m_strImage));
    ASSERT_TRUE(run(url)) << m_sink.all();
    EXPECT_EQ(requests(), 3u);  // the header, the signature, the stream
    EXPECT_TRUE(logged("Firmware signature verified\n"));
    EXPECT_FALSE(logged("Firmware image is unsigned\n"));
    EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom());
    EXPECT_TRUE(needSync());
    // The signature comes the way the image does, over a transport that proves nothing.
    tftpServer tftp;
    ASSERT_TRUE(tftp.start(m_site.path()));
    ::unlink(m_root.host("/tmp/tool.log.rom").c_str());
    m_sink.clear();
    EXPECT_TRUE(run(tftp.url("/fw.rom"))) << m_sink.all();
    EXPECT_TRUE(logged("Firmware signature verified\n"));
    EXPECT_TRUE(m_root.read("/tmp/tool.log.rom") == expectedRom());
}

TEST_F(romInstallerTest, WithTheKeyAMissingSignatureOrAnUnusableKeyStopsNothing) {
    const romKeyPair keys = makeRomKeys();
    struct refusal {
        const char* name;
        std::string key;
        std::string signature;  // empty: none served
        std::string log;
    };
    const std::string url = serve(imagePlan());
    const std::string signature = signRomImage(keys.privatePem, m_strImage);
    const refusal cases[] = {
        {"no signature", keys.publicPem, "", "Firmware signature " + url + ".sig missing or larger than 256 bytes, no upgrade\n"},
        {"a signature too large", keys.publicPem, std::string(300, 's'),
         "Firmware signature " + url + ".sig missing or larger than 256 bytes, no upgrade\n"},
        {"a P-384 key", makeRomKeys("P-384").publicPem, signature,
         "Firmware key /config/certs/firmware_pub.pem unusable (not a P-256 key), no upgrade\n"},
        {"no key in the file", "junk\n", signature, "unusable (no PEM public key), no upgrade\n"},
        {"a link to no key", "", signature, "unusable (unreadable), no upgrade\n"},
    };
    for (const refusal& c : cases) {
        ::unlink(m_root.host(kFirmwareKeyFile).c_str());
        if (c.key.empty())
            ASSERT_EQ(::symlink("/nonexistent/firmware_pub.pem", m_root.host(kFirmwareKeyFile).c_str()), 0);
        else
            m_root.write(kFirmwareKeyFile, c.key);
        ::unlink(m_site.file("fw.rom.sig").c_str());
        if (!c.signature.empty()) m_site.write("fw.rom.sig", c.signature);
        m_sink.clear();
        EXPECT_FALSE(run(url)) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name << m_sink.all();
    }
    EXPECT_EQ(m_gui.m_nAsked.load(), 0);
    EXPECT_EQ(m_actions.m_nKills, 0);
    EXPECT_FALSE(m_hooks.m_bReboot);
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
    EXPECT_FALSE(m_root.exists("/config/firmware.tried"));
    EXPECT_FALSE(m_root.exists("/tmp/firmware.sig"));
}

// The signature can only be judged after the last block, so the phone was stopped for the
// image: nothing is installed, the image is remembered and the stop's reboot brings it back.
TEST_F(romInstallerTest, ASignatureThatDoesNotMatchInstallsNothingAndThePhoneRebootsOnce) {
    const romKeyPair keys = makeRomKeys(), other = makeRomKeys();
    m_root.write(kFirmwareKeyFile, keys.publicPem);
    const std::string image = romImageBytes(imagePlan());
    const std::string signature = signRomImage(keys.privatePem, image);
    std::vector<uint8_t> forged(image.begin(), image.end());
    forged[forged.size() / 2] ^= 0x01;
    fuzzrom::reseal(forged, 7);  // every check of the image holds again
    std::string flipped = signature;
    flipped[flipped.size() / 2] ^= 0x01;
    struct mismatch {
        const char* file;
        std::string image;
        std::string signature;
    };
    const mismatch cases[] = {
        {"other-key.rom", image, signRomImage(other.privatePem, image)},
        {"forged.rom", std::string(forged.begin(), forged.end()), signature},
        {"flipped.rom", image, flipped},
    };
    for (const mismatch& c : cases) {
        m_site.write(c.file, c.image);
        m_site.write(std::string(c.file) + ".sig", c.signature);
        m_hooks.m_bReboot = false;
        m_sink.clear();
        const std::string url = m_http.url(std::string("/") + c.file);
        EXPECT_FALSE(run(url)) << c.file;
        EXPECT_TRUE(logged("Firmware signature does not match the image, nothing installed\n")) << c.file << m_sink.all();
        EXPECT_TRUE(logged("failed (error 41); the phone was stopped for it and reboots\n")) << c.file;
        EXPECT_TRUE(m_hooks.m_bReboot) << c.file;
        EXPECT_NE(m_root.read("/config/firmware.tried").find("url=" + url + "\n"), std::string::npos) << c.file;
    }
    EXPECT_GT(m_actions.m_nKills, 0);
    EXPECT_FALSE(needSync());
    EXPECT_TRUE(m_actions.m_vUnmounts.empty());
    EXPECT_TRUE(m_actions.m_vArgv.empty());
    EXPECT_FALSE(m_root.exists("/tmp/firmware.rom"));
    EXPECT_FALSE(m_root.exists("/tmp/firmware.too"));
    // Remembered: the same image does not stop the phone again.
    const int asked = m_gui.m_nAsked.load();
    m_hooks.m_bReboot = false;
    EXPECT_FALSE(run(m_http.url("/flipped.rom")));
    EXPECT_EQ(m_gui.m_nAsked.load(), asked);
    EXPECT_FALSE(m_hooks.m_bReboot);
}
