#include "platform/writeBehind.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

// A child made by fork has no copy of the thread: it runs its jobs itself.
bool writeBehind::forkedLocked() const { return m_thread.joinable() && m_nPid != ::getpid(); }

writeBehind::~writeBehind() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (forkedLocked()) {
            m_thread.detach();  // the parent's thread, not ours to join
            return;
        }
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void writeBehind::start(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (forkedLocked()) {
        lock.unlock();
        job();
        return;
    }
    m_cv.wait(lock, [this] { return !m_bBusy; });
    m_fnJob = std::move(job);
    m_bBusy = true;
    if (!m_thread.joinable()) {
        m_nPid = ::getpid();
        m_thread = std::thread([this] { run(); });
    }
    lock.unlock();
    m_cv.notify_all();
}

void writeBehind::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (forkedLocked()) return;
    m_cv.wait(lock, [this] { return !m_bBusy; });
}

bool writeBehind::busy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bBusy && !forkedLocked();
}

void writeBehind::run() {
    // Signals stay with the threads that took them before this one came.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bStop || (m_bBusy && m_fnJob); });
        if (m_bBusy && m_fnJob) {
            std::function<void()> job = std::move(m_fnJob);
            m_fnJob = nullptr;
            lock.unlock();
            job();
            lock.lock();
            m_bBusy = false;
            m_cv.notify_all();
            continue;
        }
        if (m_bStop) return;
    }
}
