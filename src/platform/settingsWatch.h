#pragma once
#include <functional>
#include <string>
#include <thread>

#include "platform/uniqueFd.h"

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
    uniqueFd m_hInotify;
    uniqueFd m_hWake;
    std::thread m_thread;
};
