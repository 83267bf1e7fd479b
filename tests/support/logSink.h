#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The system log socket of a phone root: a datagram socket bound at <root>/dev/log that
// keeps every record it receives, byte for byte. A reader thread empties the socket at
// once, as a system logger would, so a chatty daemon never waits on the test.
class logSink {
public:
    explicit logSink(const std::string& socketPath);
    ~logSink();
    logSink(const logSink&) = delete;
    logSink& operator=(const logSink&) = delete;

    bool ok() const { return m_nFd >= 0; }
    // True when a record containing text has come, or comes within timeoutMs.
    bool waitFor(const std::string& text, int timeoutMs = 10000);
    // Waits until every record sent before the call has come (a marker sent through the
    // socket after them has), then until no record has come for quietMs.
    void drain(int quietMs = 50);
    std::vector<std::string> records() const;
    void clear();
    bool has(const std::string& text) const;
    // How many records contain text.
    size_t count(const std::string& text) const;
    // Every record joined, for failure messages.
    std::string all() const;

private:
    void readLoop();
    bool sendMarker(unsigned number) const;
    bool hasLocked(const std::string& text) const;

    int m_nFd = -1;
    int m_nStopFd = -1;
    std::string m_strPath;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_vRecords;
    size_t m_nReceived = 0;
    // What count found so far a text: how many records it has read, how many held it.
    // Tests poll counts over thousands of records; each poll reads only the new ones.
    mutable std::map<std::string, std::pair<size_t, size_t>> m_mCounts;
    unsigned m_nMarkersSent = 0;
    unsigned m_nMarkersSeen = 0;
    std::thread m_reader;
};
