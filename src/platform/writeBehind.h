#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// One job at a time on a thread of its own, so that a caller's next work runs while the
// disk takes the last write. The thread starts with the first job. In a child made by fork
// the jobs run on the caller; one in flight at the fork never ends there, and a wait for it
// returns at once.
class writeBehind {
public:
    writeBehind() = default;
    ~writeBehind();
    writeBehind(const writeBehind&) = delete;
    writeBehind& operator=(const writeBehind&) = delete;

    // Waits for the job before, then starts this one.
    void start(std::function<void()> job);
    // Returns once the last job started has ended.
    void wait();
    // Whether a job started is still running.
    bool busy();

private:
    void run();
    bool forkedLocked() const;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_fnJob;
    bool m_bBusy = false;
    bool m_bStop = false;
    int m_nPid = 0;  // the process the thread runs in
    std::thread m_thread;
};
