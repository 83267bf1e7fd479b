#pragma once
#include <cerrno>
#include <string>
#include <vector>

#include "platform/devactions.h"

// Device actions for a test, installed for the object's lifetime. A reboot is only
// counted; every other action goes to the built-in device actions (the host stand-in, so
// inside the phone root), or, for a stub made with reachDevice false, fails without
// reaching anything. Tests override what they need. Header-only, so the fuzz harnesses
// use it without the rest of the test support.
class stubDeviceActions : public deviceActions {
public:
    explicit stubDeviceActions(bool reachDevice = true) : m_pDevice(reachDevice ? &builtinDevActions() : nullptr) {
        setDevActions(this);
    }
    ~stubDeviceActions() override { setDevActions(nullptr); }
    stubDeviceActions(const stubDeviceActions&) = delete;
    stubDeviceActions& operator=(const stubDeviceActions&) = delete;

    void reboot(const char*) override { ++m_nReboots; }
    int killProcess(int pid, int sig) override { return m_pDevice ? m_pDevice->killProcess(pid, sig) : refuse(); }
    int forceUnmount(const char* path) override { return m_pDevice ? m_pDevice->forceUnmount(path) : refuse(); }
    devFd openDevice(const char* path, int flags) override {
        return m_pDevice ? m_pDevice->openDevice(path, flags) : devFd();
    }
    int mtdGetInfo(int fd, mtdGeometry& out) override { return m_pDevice ? m_pDevice->mtdGetInfo(fd, out) : refuse(); }
    int mtdIsBadBlock(int fd, int64_t offset) override {
        return m_pDevice ? m_pDevice->mtdIsBadBlock(fd, offset) : refuse();
    }
    int mtdErase(int fd, uint32_t start, uint32_t length) override {
        return m_pDevice ? m_pDevice->mtdErase(fd, start, length) : refuse();
    }
    int lcdIoctl(int fd, unsigned long request, void* arg) override {
        return m_pDevice ? m_pDevice->lcdIoctl(fd, request, arg) : refuse();
    }
    int runShell(const char* command) override { return m_pDevice ? m_pDevice->runShell(command) : refuse(); }
    int runProgram(const std::vector<std::string>& argv, runMode mode,
                   const std::vector<std::string>& writable) override {
        return m_pDevice ? m_pDevice->runProgram(argv, mode, writable) : refuse();
    }
    int runInstallerTool(const std::vector<std::string>& argv, runMode mode) override {
        return m_pDevice ? m_pDevice->runInstallerTool(argv, mode) : refuse();
    }

    int reboots() const { return m_nReboots; }

private:
    static int refuse() {
        errno = ENODEV;
        return -1;
    }

    deviceActions* m_pDevice;
    int m_nReboots = 0;
};
