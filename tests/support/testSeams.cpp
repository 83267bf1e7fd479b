/*
 * Puts process-wide state back to a known start: the settings store is reset through its single
 * instance, and a service object has its wait timer stopped before its fields are copied from an
 * autoServerState.
 */
#include "testSeams.h"

#include "autoServer.h"
#include "platform/settingsStore.h"

void settingsSeamReset() { settingsStore::instance().reset(); }

void autoServerSeam::Reset(autoServerObject& server) { Reset(server, autoServerState()); }

void autoServerSeam::Reset(autoServerObject& server, const autoServerState& state) {
    server.StopTimer(&server.m_timerPnpWait);
    server.m_nRunState = state.runState;
    server.m_nPoweronState = state.poweronState;
    server.m_bNeedReboot = state.needReboot;
    server.m_bResultReady = state.resultReady;
    server.m_bNeedBroadcast = state.needBroadcast;
    server.m_bGuiNoticeOpen = state.guiNoticeOpen;
    server.m_nNetWaitCount = state.netWaitCount;
}
