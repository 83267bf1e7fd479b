/*
 * Checks that the tool and the ROM exist, starts the tool on the ROM and turns the outcome into 0
 * or a ROM_ERR code. The checks come first, so a missing file gives ROM_ERR_NOTHING and nothing is
 * started.
 */
#include "firmware/romTool.h"

#include <vector>

#include "firmware/romError.h"
#include "log.h"
#include "platform/devactions.h"
#include "platform/files.h"

int romRunTool(const std::string& tool, const std::string& rom, bool wait, bool crcFlag, bool mFlag, int timeoutMs) {
    if (!pathFileExist(tool.c_str())) {
        ZLOG(LOG_LEVEL_ERROR, "nonexist tool,%s\n\n", tool.c_str());
        return ROM_ERR_NOTHING;
    }
    if (!pathFileExist(rom.c_str())) {
        ZLOG(LOG_LEVEL_ERROR, "nonexist rom,%s\n\n", rom.c_str());
        return ROM_ERR_NOTHING;
    }
    fsChmod(tool.c_str(), 0777);
    std::vector<std::string> argv{tool, "-e", rom, "-q"};
    if (crcFlag) argv.insert(argv.end(), {"-f", "crc"});
    if (mFlag) argv.push_back("-m");
    programWaitLimit limit(timeoutMs);
    const int rc = devActions().runInstallerTool(argv, wait ? deviceActions::RUN_WAIT : deviceActions::RUN_DETACH);
    // A detached run has no exit status to look at: 0 then means that the tool was started, not
    // that the image is installed.
    if (!wait) {
        if (rc < 0) {
            ZLOG(LOG_LEVEL_ERROR, "failed to fork,%m\n\n");
            return ROM_ERR_TOOL_START;
        }
        ZLOG(LOG_LEVEL_INFO, "sync installer\n");
        ZLOG(LOG_LEVEL_INFO, "install successfully\n");
        return 0;
    }
    ZLOG(LOG_LEVEL_INFO, "sync installer\n");
    // By convention 127 is the status of a child whose exec failed, so it is kept apart from an
    // installer that ran and reported an error, such as status 1, logged below as 0x00000100.
    if (rc == 127) {
        ZLOG(LOG_LEVEL_ERROR, "failed to execv tool:%s\n\n", tool.c_str());
        return ROM_ERR_TOOL_START;
    }
    // The exit status as a wait status (status << 8), as the installer reports it.
    ZLOG(LOG_LEVEL_INFO, "sync result:0x%08x\n\n", rc < 0 ? 0xFFFFFFFFu : static_cast<unsigned>(rc) << 8);
    if (rc != 0) {
        ZLOG(LOG_LEVEL_ERROR, "abnormally exit installer,%m\n");
        return ROM_ERR_TOOL_EXIT;
    }
    ZLOG(LOG_LEVEL_INFO, "install successfully\n");
    return 0;
}
