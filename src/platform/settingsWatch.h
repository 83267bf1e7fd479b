#pragma once
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

// An fd that closes itself.
class watchFd {
public:
    explicit watchFd(int h = -1) : m_h(h) {}
    ~watchFd() { reset(); }
    watchFd(const watchFd&) = delete;
    watchFd& operator=(const watchFd&) = delete;
    int get() const { return m_h; }
    bool valid() const { return m_h >= 0; }
    void reset(int h = -1) {
        if (m_h >= 0) ::close(m_h);
        m_h = h;
    }

private:
    int m_h;
};

// inotify on directories, read on a thread of its own, so that another process's
// rename of a settings file reaches the monitors without any loop polling for it.
class settingsWatcher {
public:
    // wd -1 and no name: the kernel dropped events (its queue overflowed), so any watched
    // file may have changed unseen.
    using callback = std::function<void(int wd, const std::string& name)>;

    explicit settingsWatcher(callback cb) : m_fnEvent(std::move(cb)) {}
    ~settingsWatcher() { stop(); }
    settingsWatcher(const settingsWatcher&) = delete;
    settingsWatcher& operator=(const settingsWatcher&) = delete;

    bool start();
    int addDir(const std::string& hostDir);  // watch descriptor, -1 on failure
    // Joins the thread; must not be called with a lock the callback takes.
    void stop();

private:
    void run();

    callback m_fnEvent;
    watchFd m_hInotify;
    watchFd m_hWake;
    std::thread m_thread;
};
