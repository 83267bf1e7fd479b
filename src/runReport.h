#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct netUrl;

// The durable report of the last runs: what started each run, what it fetched and what
// became of every file, kept in "/config/zapro_report.json" for the people who install
// phones and for their scripts. Texts are bounded and URLs carry no password.

constexpr size_t kReportRuns = 20;       // runs kept, oldest dropped first
constexpr size_t kReportFiles = 64;      // files kept per run; the rest are only counted
constexpr size_t kReportResources = 64;  // installed resources named per run
constexpr size_t kReportText = 256;      // longest text kept (URLs, paths, reasons)
extern const char* const kReportFile;

struct runFileReport {
    std::string strUrl;       // masked
    std::string strProtocol;  // http, https, ftp, tftp, file
    std::string strKind;      // config, resource, firmware
    long nStatus = 0;         // HTTP or FTP answer, 0 when none is known
    int64_t nBytes = 0;
    int64_t nMillis = 0;
    std::string strMd5;      // of the file as fetched; empty for a stream
    std::string strVerdict;  // applied, unchanged, refused, failed; fetched: only used
    std::string strReason;   // why refused or failed
    int nSettings = 0;       // settings this file changed
};

struct runRecord {
    int64_t nStarted = 0;  // wall clock, seconds since the epoch
    int64_t nEnded = 0;
    std::string strTrigger;  // message, schedule, power-on, dhcp, plug-and-play
    std::string strServer;   // masked
    std::vector<runFileReport> vFiles;
    int nFilesLeftOut = 0;
    int nSettingsChanged = 0;
    std::vector<std::string> vResources;
    std::string strFirmware = "none";  // none, installed, refused, failed, installing
    int nFirmwareError = 0;
    std::string strResult;  // ok, fail; unfinished while a firmware install holds the phone
    std::string strNotice;  // ok, fail: the end notice the GUI got; none
    bool bReboot = false;
};

// The record of the run in progress, filled by the points of the run route that know each
// fact and written to the report when the run ends. Nothing is kept outside a run.
class runReport {
public:
    // message: the id that started the run; urlFromPnp: it came with a plug-and-play URL.
    void Begin(unsigned message, bool urlFromPnp);
    // The schedule posts the next start message.
    void ExpectSchedule() { m_bScheduled = true; }
    void Server(const netUrl& url);
    void Fetched(const netUrl& url, const char* localPath, bool stored, int64_t startedMs);
    // The parser takes the file fetched last (the local file when none was).
    void Parsing(const char* localPath);
    void Parsed(int rc, bool md5Same);
    void SettingsChanged(int count);
    // A resource's download, judged: installed, unchanged or refused.
    void Resource(const std::string& target, bool changed, bool installed);
    void Firmware(const std::string& url, bool installed, int error);
    // The phone stops for the firmware now; what is known is written before it does.
    void FirmwareInstalling();
    void Notice(bool success);
    void End(int result, bool reboot);

    bool Open() const { return m_bOpen; }
    const runRecord& Current() const { return m_run; }

private:
    runFileReport* addFile();
    runFileReport* lastFile();

    runRecord m_run;
    bool m_bOpen = false;
    bool m_bScheduled = false;
    bool m_bLastTaken = true;  // the last file was judged already
    int m_nConfigFile = -1;    // index of the file the parser applies
};

runReport& currentRun();

// The report's forms. The JSON form is what scripts read (its field list is in the
// README); parse gives false for anything else, leaving runs empty.
std::string runReportJson(const std::vector<runRecord>& runs);
bool runReportParse(const std::string& json, std::vector<runRecord>& runs);
std::string runReportText(const std::vector<runRecord>& runs);
// The stored runs, oldest first; none when the file is absent or unreadable.
std::vector<runRecord> runReportLoad();
// Appends a run, keeping the last kReportRuns, and replaces the file whole.
bool runReportAppend(const runRecord& run);
