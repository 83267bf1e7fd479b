/*
 * Sleeps in poll on one thread, woken by either an inotify descriptor or an eventfd, and runs the
 * callback there for each named directory event. start() has to succeed before addDir() can
 * register anything. stop() signals the eventfd and joins before closing the descriptors, since
 * the thread uses both until it returns.
 */
#include "platform/settingsWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool settingsWatcher::start() {
    if (m_thread.joinable()) return true;
    m_hInotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    m_hWake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_hInotify.valid() || !m_hWake.valid()) return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

int settingsWatcher::addDir(const std::string& hostDir) {
    if (!m_hInotify.valid()) return -1;
    // A rename into place is how every careful writer (this store included) replaces a file.
    return ::inotify_add_watch(m_hInotify.get(), hostDir.c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
}

void settingsWatcher::stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        if (::write(m_hWake.get(), &one, sizeof(one)) < 0) {
        }
        m_thread.join();
    }
    m_hInotify.reset();
    m_hWake.reset();
}

void settingsWatcher::run() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{m_hInotify.get(), POLLIN, 0}, {m_hWake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the inotify read, so stopping wins over events still queued.
        if (fds[1].revents) return;
        ssize_t n = ::read(m_hInotify.get(), buffer, sizeof(buffer));
        // The descriptor is non-blocking: an empty queue gives -1 here and the loop goes back to
        // poll.
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            if (ev->mask & IN_Q_OVERFLOW)
                m_fnEvent(-1, std::string());
            else if (ev->len > 0)
                m_fnEvent(ev->wd, std::string(ev->name));
            // Records vary in length: len counts the name with its NUL padding, so header plus len
            // reaches the next one.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}
