// zaprctl report: the last runs of the phone's durable report, as text or as JSON.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "runReport.h"
#include "zaprctl.h"

namespace {

// Turns the arguments into an output form and an optional count, loads the run report into a list,
// trims that list from its front and prints it. A bad argument ends in kExitUsage before the
// report file is touched. A report that exists but cannot be read or parsed ends in kExitFailed,
// while a missing one counts as a report without runs and still succeeds.
const char kReportUsage[] =
    "usage: zaprctl report [--json] [N]\n"
    "Prints the last N runs (default all) of the phone's run report, oldest first; --json\n"
    "prints them in the report's JSON form.\n";

int reportUsage(const std::string& problem) {
    std::fprintf(stderr, "zaprctl: %s\n%s", problem.c_str(), kReportUsage);
    return kExitUsage;
}

bool parseCount(const std::string& text, size_t& count) {
    // At most six digits and nothing else, so signs and spaces are refused and the value stays at
    // or below 999999, where strtoul cannot overflow.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    count = static_cast<size_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

}  // namespace

int zaprctlReport(const std::vector<std::string>& args) {
    bool json = false;
    bool counted = false;
    size_t count = 0;
    for (const std::string& arg : args) {
        if (arg == "--json" && !json) {
            json = true;
        } else if (!counted && parseCount(arg, count)) {
            counted = true;
        } else {
            return reportUsage("report: bad argument '" + arg + "'");
        }
    }
    std::vector<runRecord> runs;
    std::string text;
    if (pathFileExist(kReportFile)) {
        if (!fsReadFile(kReportFile, text) || !runReportParse(text, runs)) {
            std::fprintf(stderr, "zaprctl: cannot read the run report %s\n", kReportFile);
            return kExitFailed;
        }
    }
    // With five runs and a count of 2 the first three go; a count of 0 empties the list.
    if (counted && count < runs.size()) runs.erase(runs.begin(), runs.end() - static_cast<long>(count));
    const std::string out = json ? runReportJson(runs) : runReportText(runs);
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}
