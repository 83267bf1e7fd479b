#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

// Power cuts, replayed. While it lives, the replay records every change the file layer
// makes below a phone root; replay() then builds each state the disk may hold after a
// power cut at any moment of them: the state after every prefix of the changes and,
// within it, each choice the disk may have made for what was not yet durable:
//  - a directory's entries (creations, renames, removals) count only once the directory
//    was fsynced; before that the disk may hold any leading run of them;
//  - a file's data counts only once the file was fsynced; before that the disk may hold
//    any leading run of its writes, the last one kept cut short.
class crashReplay : public fsRecorder {
public:
    using files = std::map<std::string, std::string>;  // phone path -> content, regular files only
    using check = std::function<std::string(const files&)>;  // "" when sound, else the fault
    struct result {
        size_t states = 0;  // distinct crash states checked
        std::vector<std::string> faults;
    };

    explicit crashReplay(const std::string& hostRoot);  // snapshots the tree, starts recording
    ~crashReplay() override;
    crashReplay(const crashReplay&) = delete;
    crashReplay& operator=(const crashReplay&) = delete;

    void record(const fsOp& op) override;
    void stop();
    size_t operations() const { return m_vOps.size(); }

    result replay(const check& sound) const;
    // Only the states of the last moment recorded: what the disk may hold when the write
    // path stopped recording (a program it starts, say, reads the files then).
    result replayAtEnd(const check& sound) const;
    // What the disk surely holds once the write path has returned: every change that was
    // not made durable is lost.
    files durableAtEnd() const;

private:
    struct model;
    struct judge;
    // Replays the recorded changes into m, calling afterEach before the first and after each.
    void play(model& m, const std::function<void()>& afterEach) const;
    std::string m_strRoot;
    std::vector<fsOp> m_vOps;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_vInitial;  // nullopt: a directory
    std::mutex m_mutex;
    bool m_bRecording = true;
};

// Checks for replay(): file holds exactly one of the versions (nullopt: absent).
std::string oldOrNew(const crashReplay::files& state, const std::string& file,
                     const std::optional<std::string>& before, const std::optional<std::string>& after);
// The version of a file in a set of files (nullopt: absent).
std::optional<std::string> versionOf(const crashReplay::files& state, const std::string& file);
// The regular files below a host directory, as a state: what a phone root holds now.
crashReplay::files filesBelow(const std::string& hostRoot);
// Writes a state into an empty host directory, as a phone root to start from.
void writeState(const crashReplay::files& state, const std::string& hostRoot);
