// A firmware item installs end to end: the real daemon in a network namespace of the
// test, an image made by zaprrom on a loopback HTTP server, `zaprctl peer` playing the
// GUI, the network and the configuration services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "phoneDaemonTest.h"
#include "runReport.h"

namespace {

// Records its arguments and the ROM file it was handed, in the phone root's /tmp.
const char kTool[] =
    "#!/bin/sh\n"
    "rom=\"$2\"; [ -n \"$ZAPR_ROOT\" ] && [ -f \"$ZAPR_ROOT$2\" ] && rom=\"$ZAPR_ROOT$2\"\n"
    "echo \"$@\" > \"${rom%/*}/tool.log\"\n"
    "cp \"$rom\" \"${rom%/*}/tool.rom\"\n";

// `zaprctl watch` on a terminal of its own or into a pipe, read as it writes.
class watcher {
public:
    ~watcher() {
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        if (m_nFd >= 0) ::close(m_nFd);
    }

    bool start(const std::vector<std::string>& env, bool terminal, const std::vector<std::string>& args) {
        std::vector<std::string> argv{buildPath("zaprctl"), "watch"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        int fds[2] = {-1, -1};
        if (!terminal && ::pipe(fds) != 0) return false;
        std::fflush(nullptr);
        m_nPid = terminal ? ::forkpty(&m_nFd, nullptr, nullptr, nullptr) : ::fork();
        if (m_nPid < 0) return false;
        if (m_nPid == 0) {
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            if (!terminal) {
                ::dup2(fds[1], 1);
                ::dup2(fds[1], 2);
            }
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        if (!terminal) {
            ::close(fds[1]);
            m_nFd = fds[0];
        }
        return true;
    }

    // Reads until the output holds text (or, with none, until the end); false when that
    // did not come within timeoutMs.
    bool readUntil(const std::string& text, int timeoutMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.empty() || m_strOut.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_nFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(m_nFd, buffer, sizeof buffer);
            if (n <= 0) return text.empty();  // a terminal whose program ended reads EIO
            m_strOut.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    int exitStatus() {
        int status = 0;
        if (::waitpid(m_nPid, &status, 0) != m_nPid) return -1;
        m_nPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return m_strOut; }

private:
    pid_t m_nPid = -1;
    int m_nFd = -1;
    std::string m_strOut;
};

// Each text appears in out, after the one before it.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = out.find(t, at);
        EXPECT_NE(found, std::string::npos) << "'" << t << "' missing after offset " << at << " in:\n" << out;
        if (found != std::string::npos) at = found + t.size();
    }
}

class FirmwareTest : public phoneDaemonTest {
protected:
    void SetUp() override {
        phoneDaemonTest::SetUp();
        if (!baseSetUpDone()) return;
        root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n"
                                        "<module name=\"uboot\" version=\"1.1\"/>\n</rom>\n");
        root.write("/proc/hwversion", "28.0.0.4\n");
        root.write("/phone/version", "[version]\nFIRMWARE_VERSION = 28.71.0.1\n");
        root.write("/dev/mtd3", std::string(128 * 1024, '\xff'));
    }

    // The image, built by zaprrom as an integrator would.
    void buildImage() {
        site.write("install.sh", kTool);
        site.write("kernel.bin", std::string(70000, 'k'));
        site.write("fw.desc",
                   "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                   "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                   "block type=0 module=kernel version=2.0 verify=sum file=kernel.bin\n"
                   "block type=5 module=rootfs version=3.1 verify=crc size=600000\n"
                   "block type=3 module=uboot version=1.1 verify=crc size=1000\n");
        std::string out;
        ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", site.file("fw.desc"), site.file("fw.rom")}, &out), 0) << out;
    }

    // The common file names the image; the peers consent to everything.
    void provisionImage() {
        site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + http.url("/fw.rom") + "\n");
        root.write("/config/system/system.ini",
                   "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 1\nurl_priority = 1\n"
                   "strServerURL = " + http.url("/") + "\n\n[sipServerOptions]\nUnregisterOnReboot = 0\n");
        ASSERT_NO_FATAL_FAILURE(startPeers({"0x30007=1", "0xb000b=1", "0xb000c=1", "0x10009=1"}));
    }
    // One power-on run of the daemon, to its end.
    void runDaemon() {
        ASSERT_TRUE(daemon.start({buildPath("autoServer"), "-m", "syslog", "-l", "any=6"}, root.host("/daemon.out"), env));
        EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
        sink.drain();
    }
};

}  // namespace

TEST_F(FirmwareTest, FirmwareItemInstallsAndThePhoneReboots) {
    buildImage();
    ASSERT_NO_FATAL_FAILURE(provisionImage());
    ASSERT_NO_FATAL_FAILURE(runDaemon());

    // Prefetch of the header, then the stream of the whole image.
    std::vector<std::string> requests = http.requests();
    size_t images = 0;
    for (const std::string& r : requests) images += r.rfind("GET /fw.rom", 0) == 0;
    EXPECT_EQ(images, 2u) << sink.all();
    // The GUI was asked before anything was stopped.
    EXPECT_NE(root.read("/app_hxPhone.log").find("recv id=0x10009 w=0 l=0"), std::string::npos);
    EXPECT_TRUE(sink.has("drop this block,uboot,1.1\n\n"));
    EXPECT_TRUE(sink.has("install successfully\n")) << sink.all();

    // The tool ran on the verified ROM file: header, kernel and root file system.
    EXPECT_EQ(root.read("/tmp/tool.log"), "-e /tmp/firmware.rom -q\n");
    const std::string rom = root.read("/tmp/tool.rom");
    EXPECT_EQ(rom, root.read("/tmp/firmware.rom"));
    EXPECT_EQ(rom.size(), 80u + (60 + 70000) + (60 + 600000));

    // NeedSync is set in the boot environment; "/config" was unmounted; the phone rebooted.
    const std::string flash = root.read("/dev/mtd3");
    EXPECT_NE(flash.find(std::string("NeedSync=1\0\0", 12)), std::string::npos);
    EXPECT_EQ(root.read("/tmp/.umount"), "/config\n");
    ASSERT_TRUE(root.exists("/tmp/.reboot")) << sink.all();

    // The report has the run, its image and the reboot it ended with.
    const std::vector<runRecord> runs = runReportLoad();
    ASSERT_EQ(runs.size(), 1u) << root.read(kReportFile);
    EXPECT_EQ(runs[0].strFirmware, "installed");
    EXPECT_EQ(runs[0].strResult, "ok");
    EXPECT_TRUE(runs[0].bReboot);
    auto fw = std::find_if(runs[0].vFiles.begin(), runs[0].vFiles.end(),
                           [](const runFileReport& f) { return f.strKind == "firmware"; });
    ASSERT_NE(fw, runs[0].vFiles.end()) << root.read(kReportFile);
    EXPECT_NE(fw->strUrl.find("/fw.rom"), std::string::npos);
    EXPECT_EQ(fw->strVerdict, "applied");
    EXPECT_EQ(fw->nStatus, 200);
    EXPECT_EQ(fw->nBytes, static_cast<int64_t>(readHostFile(site.file("fw.rom")).size()));
}

// An installer follows the install on a terminal: every stage in order, the firmware at
// 100% only once its tool ran, and the run's result as exit status.
TEST_F(FirmwareTest, WatchOnATerminalShowsTheInstallStageByStage) {
    buildImage();
    ASSERT_NO_FATAL_FAILURE(provisionImage());
    // Two resources before the firmware, which comes last; the second is not on the server.
    site.write("Ring1.wav", "RIFF");
    site.write("common.cfg", "#!version:1.0.0.1\nfirmware.url = " + http.url("/fw.rom") + "\nringtone.url = " +
                                 http.url("/Ring1.wav") + "\nwallpaper.url = " + http.url("/lobby.png") + "\n");
    watcher watch;
    ASSERT_TRUE(watch.start(env, true, {"--wait", "60"}));
    ASSERT_TRUE(watch.readUntil("waiting for a run to begin")) << watch.out();
    ASSERT_TRUE(daemon.start({buildPath("autoServer"), "-m", "syslog", "-l", "any=6"}, root.host("/daemon.out"), env));
    EXPECT_TRUE(watch.readUntil("")) << watch.out();
    EXPECT_EQ(watch.exitStatus(), 0) << watch.out();
    EXPECT_EQ(daemon.wait(60000), 0) << sink.all();
    const std::string image = http.url("/fw.rom");
    expectInOrder(watch.out(), {"waiting for network", "fetching the common file " + http.url("/common.cfg"), "applying",
                                "installing resource 1 of 2 " + http.url("/Ring1.wav"), "step resource 1 of 2: ",
                                "installing resource 2 of 2 " + http.url("/lobby.png"),
                                "step resource 2 of 2: not fetched", "streaming firmware " + image, "waiting for the GUI", "streaming firmware",
                                "running the installer tool", "step firmware: installed", "step common file: applied",
                                "result: OK, the phone reboots"});
    const std::string& out = watch.out();
    const size_t streamed = out.find("streaming firmware " + image), tool = out.find("running the installer tool");
    ASSERT_LT(streamed, tool);
    EXPECT_EQ(out.substr(streamed, tool - streamed).find("100%"), std::string::npos) << "100% before the tool ran";
    EXPECT_NE(out.find("\033[2K> "), std::string::npos) << "the live view was drawn";
}

// The plain form in a pipe: no run, then a run that fetches nothing, each download tried
// three times, and the exit status of a failed run.
TEST_F(FirmwareTest, WatchInAPipePrintsPlainLinesAndFailsWithTheRun) {
    {
        watcher idle;
        ASSERT_TRUE(idle.start(env, false, {"--wait", "0"}));
        EXPECT_TRUE(idle.readUntil(""));
        EXPECT_EQ(idle.exitStatus(), 1) << idle.out();
        EXPECT_NE(idle.out().find("no run under way, none began within 0 s"), std::string::npos) << idle.out();
    }
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 1\nurl_priority = 1\n"
               "strServerURL = http://user:secret@" + http.url("/").substr(7) + "\n");
    ASSERT_NO_FATAL_FAILURE(startPeers());
    watcher watch;
    ASSERT_TRUE(watch.start(env, false, {"--wait", "60"}));
    ASSERT_TRUE(watch.readUntil("waiting for a run to begin")) << watch.out();
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    EXPECT_TRUE(watch.readUntil("")) << watch.out();
    EXPECT_EQ(watch.exitStatus(), 1) << watch.out();
    const std::string site = "http://user:******@" + http.url("/").substr(7);
    expectInOrder(watch.out(), {"waiting for network", "fetching the common file " + site + "common.cfg",
                                "attempt 2 restarted from the start", "attempt 3 restarted from the start",
                                "step common file: not fetched", "fetching the MAC file " + site,
                                "step MAC file: not fetched", "result: FAIL\n"});
    EXPECT_EQ(watch.out().find('\033'), std::string::npos) << "no terminal codes in a pipe";
    EXPECT_EQ(watch.out().find("secret"), std::string::npos);
}

// Every stream of the image breaks off, once inside the kernel's data and once inside the
// root file system's: the daemon goes on at the last verified block each time, within the
// three attempts, and the tool gets the ROM file an uncut stream gives.
TEST_F(FirmwareTest, ACutImageIsResumedAndInstallsTheSameRomFile) {
    buildImage();
    const std::string image = readHostFile(site.file("fw.rom"));
    const size_t kernel = 80 + 60 + sizeof(kTool) - 1;  // the ROM header, then the tool's block
    http.control("cuts=" + std::to_string(image.size()) + "," + std::to_string(kernel + 30000) + "," +
                 std::to_string(kernel + 60 + 70000 + 300000) + "\n");
    ASSERT_NO_FATAL_FAILURE(provisionImage());
    ASSERT_NO_FATAL_FAILURE(runDaemon());
    EXPECT_TRUE(sink.has("Resume rom at block 1 offset " + std::to_string(kernel) + "\n")) << sink.all();
    EXPECT_TRUE(sink.has("Resume rom at block 2 offset " + std::to_string(kernel + 60 + 70000) + "\n"));
    EXPECT_TRUE(sink.has("install successfully\n"));
    const std::string rom = root.read("/tmp/tool.rom");
    EXPECT_EQ(rom.size(), 80u + (60 + 70000) + (60 + 600000));
    EXPECT_TRUE(rom == image.substr(0, 80) + image.substr(kernel, rom.size() - 80));
}

// One flipped bit in the last block: the phone stops for the image, the stream fails, the
// phone reboots once; at the next power-on the same image is fetched only as far as its
// header and the phone is neither stopped nor rebooted.
TEST_F(FirmwareTest, ABadImageRebootsThePhoneOnceAndIsNotTriedAtTheNextPowerOn) {
    buildImage();
    std::string image = readHostFile(site.file("fw.rom"));
    image[image.size() - 10] ^= 0x40;
    site.write("fw.rom", image);
    ASSERT_NO_FATAL_FAILURE(provisionImage());
    auto imageGets = [&] {
        size_t n = 0;
        for (const std::string& r : http.requests()) n += r.rfind("GET /fw.rom", 0) == 0;
        return n;
    };

    ASSERT_NO_FATAL_FAILURE(runDaemon());
    EXPECT_TRUE(sink.has("the phone was stopped for it and reboots\n")) << sink.all();
    EXPECT_FALSE(sink.has("sync installer\n"));
    const std::string reboots = root.read("/tmp/.reboot");
    EXPECT_EQ(std::count(reboots.begin(), reboots.end(), '\n'), 1) << reboots;
    EXPECT_EQ(root.read("/dev/mtd3").find("NeedSync=1"), std::string::npos);
    const size_t firstGets = imageGets();
    EXPECT_EQ(firstGets, 4u);  // the header, then three streams

    // Power-on: "/tmp" starts empty, "/config" keeps the record.
    ::unlink(root.host("/tmp/.reboot").c_str());
    sink.clear();
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    for (int i = 0; i < 6000 && !sink.has("Autoprovision End >>>\n"); ++i) ::usleep(10000);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20000), 0);
    sink.drain();
    EXPECT_TRUE(sink.has("was tried before; not tried again until it changes or 24 h passed\n")) << sink.all();
    EXPECT_EQ(imageGets(), firstGets + 1);
    EXPECT_FALSE(sink.has("Kill the part of the process!\n"));
    EXPECT_FALSE(root.exists("/tmp/.reboot"));

    // The report: the failed install and its reboot, then the image refused.
    const std::vector<runRecord> runs = runReportLoad();
    ASSERT_EQ(runs.size(), 2u) << root.read(kReportFile);
    EXPECT_EQ(runs[0].strFirmware, "failed");
    EXPECT_NE(runs[0].nFirmwareError, 0);
    EXPECT_TRUE(runs[0].bReboot);
    EXPECT_EQ(runs[0].strNotice, "none");
    EXPECT_EQ(runs[1].strFirmware, "refused");
    EXPECT_FALSE(runs[1].bReboot);
}

// A phone with a firmware key installs an image signed by a stock tool with its private key.
TEST_F(FirmwareTest, AnImageSignedByTheFirmwareKeyInstalls) {
    buildImage();
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", site.file("k.pem")},
                         &out), 0) << out;
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "pkey", "-in", site.file("k.pem"), "-pubout", "-out", site.file("pub.pem")}, &out),
              0) << out;
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "dgst", "-sha256", "-sign", site.file("k.pem"), "-out", site.file("fw.rom.sig"),
                          site.file("fw.rom")}, &out), 0) << out;
    root.write("/config/certs/firmware_pub.pem", readHostFile(site.file("pub.pem")));
    ASSERT_NO_FATAL_FAILURE(provisionImage());
    ASSERT_NO_FATAL_FAILURE(runDaemon());
    EXPECT_TRUE(sink.has("Firmware signature verified\n")) << sink.all();
    EXPECT_TRUE(sink.has("install successfully\n"));
    EXPECT_EQ(root.read("/tmp/tool.log"), "-e /tmp/firmware.rom -q\n");
    ASSERT_TRUE(root.exists("/tmp/.reboot"));
}

// Another application names the host: the boot loader finds HOST_NAME in its block.
TEST_F(FirmwareTest, HostNameMessageSetsTheBootVariable) {
    root.write("/config/system/system.ini",
               "[AutoProvision]\nstrCommName = common.cfg\nbEnablePNP = 0\nbEnablePoweron = 0\n");
    ASSERT_NO_FATAL_FAILURE(startPeers());
    ASSERT_TRUE(startDaemon({"-m", "syslog", "-l", "any=6"}));
    struct nameCase {
        const char* text;
        const char* stored;
    } cases[] = {{"desk-7", "HOST_NAME=desk-7"}, {"", "HOST_NAME=Tavoro"}};
    for (const nameCase& c : cases) {
        std::string out;
        ASSERT_EQ(ctl({"post", "autoServer", "0xa0003", "--text", c.text}, &out), 0)
            << out;
        const std::string entry = std::string(c.stored) + std::string(2, '\0');
        std::string flash;
        for (int i = 0; i < 1000 && flash.find(entry) == std::string::npos; ++i) {
            ::usleep(10000);
            flash = root.read("/dev/mtd3");
        }
        EXPECT_NE(flash.find(entry), std::string::npos) << c.text;
        EXPECT_EQ(flash.find("HOST_NAME="), flash.rfind("HOST_NAME=")) << "one entry";
    }
    sink.drain();
    EXPECT_FALSE(sink.has("Fail to set user env"));
}

// The image tool as integrators use it: build, list, and verify against a phone root,
// with the reason of a refusal.
TEST(ZaprromTool, BuildsListsAndVerifies) {
    testRoot root;
    tempDir work;
    root.write("/boot/version.xml", "<rom name=\"T28\" OEM=\"Zapro\" version=\"28.71.0.1\">\n</rom>\n");
    root.write("/proc/hwversion", "28.0.0.4\n");
    work.write("install.sh", kTool);
    work.write("fw.desc", "device_id 28\nname T28\noem Zapro\nversion 28.72.0.1\n"
                          "block type=2 module=installer version=1.0 verify=crc file=install.sh\n"
                          "block type=0 module=kernel version=2.0 verify=sum size=5000\n");
    std::string out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "build", work.file("fw.desc"), work.file("fw.rom")}, &out), 0) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "list", work.file("fw.rom")}, &out), 0) << out;
    EXPECT_NE(out.find("block 1 at 291: type 0 (firmware) module \"kernel\" version \"2.0\" header 60 (ok) total 5060"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("verify sum over 5000"), std::string::npos) << out;
    ASSERT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), work.file("fw.rom")}, &out), 0) << out;
    EXPECT_NE(out.find("verified: 1 firmware block(s)"), std::string::npos) << out;
    EXPECT_EQ(root.read("/tmp/firmware.too"), kTool);

    // One byte of the kernel's data changed: the list shows it, the phone refuses it.
    std::string image = readHostFile(work.file("fw.rom"));
    image[image.size() - 10] ^= 0x40;
    work.write("bad.rom", image);
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "list", work.file("bad.rom")}, &out), 1);
    EXPECT_NE(out.find("(WRONG)"), std::string::npos) << out;
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "verify", "--root", root.dir(), work.file("bad.rom")}, &out), 1);
    EXPECT_NE(out.find("refused: error 22"), std::string::npos) << out;
    // Errors of the description name the line.
    work.write("odd.desc", "device_id 28\nblock type=0 verify=md5\n");
    EXPECT_EQ(runProgram({buildPath("zaprrom"), "build", work.file("odd.desc"), work.file("odd.rom")}, &out), 1);
    EXPECT_NE(out.find("line 2: verify is crc, sum or none: md5"), std::string::npos) << out;
}
