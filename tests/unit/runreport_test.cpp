// The run report: the record the run route fills, its bounds, its ring of runs in the
// phone's /config and its JSON and text forms.
#include <gtest/gtest.h>

#include "fileStream.h"
#include "msgIds.h"
#include "platform/files.h"
#include "platform/msgbus.h"
#include "runReport.h"
#include "testClock.h"
#include "testRoot.h"

namespace {

runRecord fullRun(int64_t started) {
    runRecord r;
    r.nStarted = started;
    r.nEnded = started + 7;
    r.strTrigger = "power-on";
    r.strServer = "http://prov:******@10.0.0.1/cfg/";
    runFileReport f;
    f.strUrl = "http://10.0.0.1/cfg/a \"b\"\\c\n\x01\xff.cfg";
    f.strProtocol = "http";
    f.strKind = "config";
    f.nStatus = 200;
    f.nBytes = 5000000000LL;
    f.nMillis = 12;
    f.strMd5 = "0123456789abcdef0123456789abcdef";
    f.strVerdict = "applied";
    f.nSettings = 3;
    r.vFiles.push_back(f);
    f.strKind = "resource";
    f.strVerdict = "refused";
    f.strReason = "the parser did not install it";
    r.vFiles.push_back(f);
    r.nFilesLeftOut = 2;
    r.nSettingsChanged = 3;
    r.vResources = {"/config/ringtone/Ring1.wav"};
    r.strFirmware = "failed";
    r.nFirmwareError = 38;
    r.strResult = "ok";
    r.strNotice = "ok";
    r.bReboot = true;
    return r;
}

std::string fieldsOf(const runRecord& r) { return runReportJson({r}); }

TEST(RunReportForm, JsonKeepsEveryFieldAndEveryByte) {
    const runRecord run = fullRun(1766325692);
    const std::string json = runReportJson({run, fullRun(1766325800)});
    // The documented field list: scripts rely on these names.
    for (const char* key : {"\"version\": 1", "\"runs\"", "\"started\"", "\"ended\"", "\"trigger\"", "\"server\"",
                            "\"files\"", "\"url\"", "\"protocol\"", "\"kind\"", "\"status\"", "\"bytes\"", "\"ms\"",
                            "\"md5\"", "\"verdict\"", "\"reason\"", "\"settings\"", "\"files_left_out\"",
                            "\"settings_changed\"", "\"resources\"", "\"firmware\"", "\"firmware_error\"",
                            "\"result\"", "\"notice\"", "\"reboot\""})
        EXPECT_NE(json.find(key), std::string::npos) << key;
    // Control bytes and bytes above ASCII are escaped, so the document stays plain ASCII.
    EXPECT_NE(json.find("a \\\"b\\\"\\\\c\\u000a\\u0001\\u00ff.cfg"), std::string::npos) << json;
    for (unsigned char c : json) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);

    std::vector<runRecord> back;
    ASSERT_TRUE(runReportParse(json, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(fieldsOf(back[0]), fieldsOf(run));
    EXPECT_EQ(back[0].vFiles[0].strUrl, run.vFiles[0].strUrl);
    EXPECT_EQ(back[0].vFiles[0].nBytes, 5000000000LL);
    EXPECT_TRUE(back[0].bReboot);

    std::vector<runRecord> none;
    ASSERT_TRUE(runReportParse(runReportJson({}), none));
    EXPECT_TRUE(none.empty());
}

TEST(RunReportForm, ParseRefusesWhatIsNotAReport) {
    const std::string whole = runReportJson({fullRun(1)});
    for (const std::string& bad :
         {std::string(), std::string("[]"), std::string("{\"runs\": {}}"), whole.substr(0, whole.size() / 2),
          whole + "x", std::string("{\"runs\": [") + std::string(40, '[') + std::string(40, ']') + "]}",
          std::string("{\"runs\": [{\"url\": \"\\q\"}]}")}) {
        std::vector<runRecord> runs;
        EXPECT_FALSE(runReportParse(bad, runs)) << bad;
        EXPECT_TRUE(runs.empty());
    }
}

TEST(RunReportForm, TextNamesTheRunsAndTheirFiles) {
    const std::string text = runReportText({fullRun(0), fullRun(1766325692)});
    EXPECT_EQ(text.find("run 1 of 2: 1970-01-01 00:00:00 UTC, power-on, result ok, notice ok, reboot\n"), 0u) << text;
    EXPECT_NE(text.find("run 2 of 2: 2025-12-21 14:01:32 UTC"), std::string::npos) << text;
    EXPECT_NE(text.find("  server http://prov:******@10.0.0.1/cfg/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("applied, 3 settings"), std::string::npos) << text;
    EXPECT_NE(text.find("refused (the parser did not install it)"), std::string::npos) << text;
    EXPECT_NE(text.find("a \"b\"\\c\\x0a\\x01\\xff.cfg"), std::string::npos) << text;
    EXPECT_NE(text.find("  ... 2 more files\n"), std::string::npos) << text;
    EXPECT_NE(text.find("settings changed 3, resources installed 1, firmware failed (error 38)\n"), std::string::npos);
    EXPECT_NE(text.find("  installed /config/ringtone/Ring1.wav\n"), std::string::npos) << text;
}

class RunReportStore : public ::testing::Test {
protected:
    void SetUp() override { fsMakeDirs("/config"); }
    testRoot root;
    testClock clock;
};

TEST_F(RunReportStore, TheRingKeepsTheLastRuns) {
    for (int64_t i = 1; i <= static_cast<int64_t>(kReportRuns) + 5; ++i) ASSERT_TRUE(runReportAppend(fullRun(i)));
    std::vector<runRecord> runs = runReportLoad();
    ASSERT_EQ(runs.size(), kReportRuns);
    EXPECT_EQ(runs.front().nStarted, 6);
    EXPECT_EQ(runs.back().nStarted, static_cast<int64_t>(kReportRuns) + 5);

    // A report that no longer parses gives way to a new one.
    root.write(kReportFile, "{\"runs\": [");
    EXPECT_TRUE(runReportLoad().empty());
    ASSERT_TRUE(runReportAppend(fullRun(99)));
    ASSERT_EQ(runReportLoad().size(), 1u);
}

TEST_F(RunReportStore, TheRecorderFollowsARun) {
    struct triggerCase {
        unsigned message;
        bool pnpUrl;
        bool scheduled;
        const char* trigger;
    } cases[] = {
        {MSG_ZAPR_START, false, false, "message"},  {MSG_ZAPR_START, false, true, "schedule"},
        {MSG_TIMER, false, false, "power-on"},      {MSG_PNP_ANSWER, false, false, "power-on"},
        {MSG_PNP_ANSWER, true, false, "plug-and-play"}, {MSG_NET_CHANGED, false, false, "dhcp"},
        {MSG_ZAPR_URL, false, false, "message"},    {MSG_ZAPR_LOCAL_FILE, false, false, "message"},
    };
    runReport rec;
    for (const triggerCase& c : cases) {
        if (c.scheduled) rec.ExpectSchedule();
        rec.Begin(c.message, c.pnpUrl);
        EXPECT_EQ(rec.Current().strTrigger, c.trigger) << std::hex << c.message;
    }
    // The schedule's mark is spent by the run it started.
    rec.Begin(MSG_ZAPR_START, false);
    EXPECT_EQ(rec.Current().strTrigger, "message");

    root.write("/tmp/xxx.cfg", "#!version:1\n");
    root.write("/tmp/bin/Ring1.wav", "ring");
    rec.Server(parseUrl("http://prov:Secret-9@10.0.0.1/cfg/"));
    rec.Fetched(parseUrl("http://prov:Secret-9@10.0.0.1/cfg/common.cfg"), "/tmp/xxx.cfg", true, clock.monotonicMs());
    rec.Parsing("/tmp/xxx.cfg");
    rec.SettingsChanged(2);
    rec.Fetched(parseUrl("ftp://10.0.0.1/Ring1.wav"), "/tmp/bin/Ring1.wav", true, clock.monotonicMs());
    rec.Resource("/config/ringtone/Ring1.wav", true, true);
    rec.Fetched(parseUrl("ftp://10.0.0.1/Ring2.wav"), "/tmp/bin/Ring1.wav", true, clock.monotonicMs());
    rec.Resource("/config/ringtone/Ring2.wav", false, false);
    rec.SettingsChanged(1);
    rec.Parsed(0, false);
    rec.Fetched(parseUrl("tftp://10.0.0.1/cfg/0a1b2c3d4e5f.cfg"), "/tmp/xxx.cfg", false, clock.monotonicMs());
    rec.Fetched(parseUrl("http://10.0.0.1/cfg/x.cfg"), "/tmp/xxx.cfg", true, clock.monotonicMs());
    rec.Parsing("/tmp/xxx.cfg");
    rec.Fetched(parseUrl("http://10.0.0.1/cfg/x_Security.enc"), "/tmp/xxx.cfg", true, clock.monotonicMs());
    rec.Parsed(-2, false);
    rec.Notice(true);
    rec.End(1, false);

    std::vector<runRecord> runs = runReportLoad();
    ASSERT_EQ(runs.size(), 1u);
    const runRecord& r = runs[0];
    EXPECT_EQ(r.strTrigger, "message");
    EXPECT_EQ(r.strServer, "http://prov:******@10.0.0.1/cfg/");
    struct fileCase {
        const char* kind;
        const char* protocol;
        const char* verdict;
        int settings;
        int64_t bytes;
    } files[] = {
        {"config", "http", "applied", 3, 12},  {"resource", "ftp", "applied", 0, 4},
        {"resource", "ftp", "unchanged", 0, 4}, {"config", "tftp", "failed", 0, 0},
        {"config", "http", "refused", 0, 12},   {"config", "http", "fetched", 0, 12},
    };
    ASSERT_EQ(r.vFiles.size(), std::size(files));
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.vFiles[i].strKind, files[i].kind);
        EXPECT_EQ(r.vFiles[i].strProtocol, files[i].protocol);
        EXPECT_EQ(r.vFiles[i].strVerdict, files[i].verdict);
        EXPECT_EQ(r.vFiles[i].nSettings, files[i].settings);
        EXPECT_EQ(r.vFiles[i].nBytes, files[i].bytes);
    }
    EXPECT_EQ(r.vFiles[0].strMd5.size(), 32u);
    EXPECT_EQ(r.vFiles[3].strReason, "not fetched");
    EXPECT_EQ(r.vFiles[4].strReason, "cannot decrypt");
    EXPECT_EQ(r.nSettingsChanged, 3);
    EXPECT_EQ(r.vResources, std::vector<std::string>{"/config/ringtone/Ring1.wav"});
    EXPECT_EQ(r.strResult, "ok");
    EXPECT_EQ(r.strNotice, "ok");
    EXPECT_EQ(r.strFirmware, "none");
    EXPECT_EQ(root.read(kReportFile).find("Secret-9"), std::string::npos);

    // Facts outside a run are not kept.
    rec.SettingsChanged(5);
    rec.End(0, false);
    EXPECT_EQ(runReportLoad().size(), 1u);
}

TEST_F(RunReportStore, ARunIsBounded) {
    runReport rec;
    rec.Begin(MSG_ZAPR_START, false);
    const std::string longPath(4 * kReportText, 'p');
    rec.Server(parseUrl("http://10.0.0.1/" + longPath));
    for (size_t i = 0; i < kReportFiles + 6; ++i) {
        rec.Fetched(parseUrl("http://10.0.0.1/" + longPath), "/tmp/none", false, clock.monotonicMs());
        rec.Resource("/config/" + longPath + std::to_string(i), true, true);
    }
    rec.End(0, false);
    const runRecord r = runReportLoad().at(0);
    EXPECT_EQ(r.vFiles.size(), kReportFiles);
    EXPECT_EQ(r.nFilesLeftOut, 6);
    EXPECT_EQ(r.vResources.size(), kReportResources);
    EXPECT_EQ(r.strServer.size(), kReportText);
    for (const runFileReport& f : r.vFiles) EXPECT_EQ(f.strUrl.size(), kReportText);
    for (const std::string& res : r.vResources) EXPECT_EQ(res.size(), kReportText);
}

// The phone stops for a firmware install: the run is in the report before it does, and
// the run's end replaces that entry instead of adding a second one.
TEST_F(RunReportStore, AFirmwareInstallIsReportedBeforeThePhoneStops) {
    ASSERT_TRUE(runReportAppend(fullRun(5)));
    clock.setWall(1766325692);
    runReport rec;
    rec.Begin(MSG_TIMER, false);
    rec.FirmwareInstalling();
    std::vector<runRecord> runs = runReportLoad();
    ASSERT_EQ(runs.size(), 2u) << root.read(kReportFile);
    EXPECT_EQ(runs[1].strResult, "unfinished");
    EXPECT_EQ(runs[1].strFirmware, "installing");

    rec.Firmware("http://u:RomPass-1@10.0.0.1/fw.rom", false, 38);
    rec.End(1, true);
    runs = runReportLoad();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].nStarted, 5);
    EXPECT_EQ(runs[1].strResult, "ok");
    EXPECT_EQ(runs[1].strFirmware, "failed");
    EXPECT_EQ(runs[1].nFirmwareError, 38);
    ASSERT_EQ(runs[1].vFiles.size(), 1u);
    EXPECT_EQ(runs[1].vFiles[0].strKind, "firmware");
    EXPECT_EQ(runs[1].vFiles[0].strUrl, "http://u:******@10.0.0.1/fw.rom");
    EXPECT_EQ(runs[1].vFiles[0].strReason, "error 38");
    EXPECT_TRUE(runs[1].bReboot);
}

}  // namespace
