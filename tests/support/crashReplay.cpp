/*
 * Finds out what a crash could leave on disk. The tree is copied when recording starts, and the
 * file operations that follow are collected. A replay feeds them into a model that keeps apart
 * what programs see and what is surely on disk; fsync of a file settles its data, fsync of a
 * directory its names. From the unsettled rest the model builds the possible file sets, and the
 * caller's check judges each distinct one. The functions at the end compare, collect and write out
 * such sets.
 */
#include "crashReplay.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "testRoot.h"

namespace {

// "/a/b" gives "/a", while "/a" and a path without a slash give "/".
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Lists a directory before its content, with nullopt in place of data. Because of lstat symbolic
// links are not followed, and they are left out like other special files.
void walk(const std::string& host, const std::string& rel,
          std::vector<std::pair<std::string, std::optional<std::string>>>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(host.c_str()), &::closedir);
    if (!dir) return;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((host + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.emplace_back(rel + "/" + name, std::nullopt);
            walk(host + "/" + name, rel + "/" + name, out);
        } else if (S_ISREG(st.st_mode)) {
            out.emplace_back(rel + "/" + name, readHostFile(host + "/" + name));
        }
    }
}

}  // namespace

// The file system as the running program sees it, and what of it is durable.
struct crashReplay::model {
    // A truncation uses neither offset nor data; it empties the file.
    struct dataOp {
        bool truncate;
        size_t offset;
        std::string data;
    };
    struct inode {
        bool dir = false;
        std::string durable;
        std::string current;
        std::vector<dataOp> pending;  // since the last fsync
    };
    // For Link, path is the new name and target stays empty; only Rename uses both.
    struct nameOp {
        enum kind { Link, Unlink, Rename } op;
        std::string path, target;
        int ino;
    };
    struct openFile {
        int ino;
        size_t pos;
        bool append;
    };

    std::vector<inode> inodes;
    std::map<std::string, int> names;                        // phone path -> inode, as seen
    std::map<std::string, int> durableNames;                 // as on disk for sure
    std::map<std::string, std::vector<nameOp>> pendingNames;  // per directory, since its fsync
    std::map<int, openFile> fds;

    // Returns an index and not a reference, since a later push_back may move the inodes.
    int add(bool dir, const std::string& content) {
        inode node;
        node.dir = dir;
        node.durable = node.current = content;
        inodes.push_back(node);
        return static_cast<int>(inodes.size() - 1);
    }

    // Applies the first length bytes of a write; a length below the data's size models a torn one.
    // A gap before the offset is filled with NULs: "xy" at 5 in "abc" gives "abc", two NULs and
    // "xy".
    static void applyData(std::string& text, const dataOp& d, size_t length) {
        if (d.truncate) {
            text.clear();
            return;
        }
        if (text.size() < d.offset) text.resize(d.offset, '\0');
        if (text.size() < d.offset + length) text.resize(d.offset + length);
        text.replace(d.offset, length, d.data, 0, length);
    }

    static void applyName(std::map<std::string, int>& to, const nameOp& n) {
        if (n.op == nameOp::Link) {
            to[n.path] = n.ino;
        } else if (n.op == nameOp::Unlink) {
            to.erase(n.path);
        } else {
            to.erase(n.path);
            to[n.target] = n.ino;
        }
    }

    // The change is visible at once but waits under its directory until that directory is synced.
    void nameChange(const std::string& dir, nameOp op) {
        applyName(names, op);
        pendingNames[dir].push_back(std::move(op));
    }

    void apply(const fsOp& op, const std::string& path, const std::string& target) {
        switch (op.op) {
        case fsOp::Create: {
            auto it = names.find(path);
            int ino;
            if (it != names.end()) {
                ino = it->second;
                // The truncation of an existing file is only pending, so a crash may still bring
                // back its old content.
                if (op.truncate) {
                    inodes[ino].pending.push_back({true, 0, ""});
                    inodes[ino].current.clear();
                }
            } else {
                ino = add(false, "");
                inodes[ino].durable.clear();
                nameChange(parentOf(path), {nameOp::Link, path, "", ino});
            }
            fds[op.fd] = {ino, 0, op.append};
            break;
        }
        case fsOp::Write: {
            auto it = fds.find(op.fd);
            if (it == fds.end()) break;
            inode& node = inodes[it->second.ino];
            // An explicit offset wins, then append mode, then the descriptor's position. Only the
            // last two move the position: 3 bytes written at 4 leave it at 7.
            size_t at = op.offset >= 0         ? static_cast<size_t>(op.offset)
                        : it->second.append ? node.current.size()
                                            : it->second.pos;
            dataOp d{false, at, op.data};
            applyData(node.current, d, d.data.size());
            node.pending.push_back(std::move(d));
            if (op.offset < 0) it->second.pos = at + op.data.size();
            break;
        }
        case fsOp::Sync: {
            auto it = fds.find(op.fd);
            if (it == fds.end()) break;
            inode& node = inodes[it->second.ino];
            // Settles the content only. A new file synced here can still be missing after a crash
            // until its directory is synced too.
            node.durable = node.current;
            node.pending.clear();
            break;
        }
        case fsOp::Close:
            fds.erase(op.fd);
            break;
        case fsOp::Rename: {
            auto it = names.find(path);
            if (it == names.end()) break;
            int ino = it->second;
            // An entry leaves one directory and enters another: on disk both halves wait
            // for the target directory here, which is what a journal gives.
            nameChange(parentOf(target), {nameOp::Rename, path, target, ino});
            break;
        }
        case fsOp::Link: {
            auto it = names.find(path);
            if (it == names.end() || names.count(target)) break;
            nameChange(parentOf(target), {nameOp::Link, target, "", it->second});
            break;
        }
        case fsOp::Unlink:
            if (names.count(path)) nameChange(parentOf(path), {nameOp::Unlink, path, "", names[path]});
            break;
        case fsOp::MakeDir:
            nameChange(parentOf(path), {nameOp::Link, path, "", add(true, "")});
            break;
        case fsOp::SyncDir: {
            auto it = pendingNames.find(path);
            if (it == pendingNames.end()) break;
            // Applied in recorded order, as a later change may build on an earlier one, such as a
            // rename onto a name linked before.
            for (const nameOp& n : it->second) applyName(durableNames, n);
            pendingNames.erase(it);
            break;
        }
        }
    }

    // Every variant the disk may hold of one inode: its durable data, then each leading
    // run of its pending writes, whole or with the last one cut short.
    std::vector<std::string> variants(const inode& node) const {
        std::vector<std::string> out{node.durable};
        std::string text = node.durable;
        for (const dataOp& d : node.pending) {
            // Example: durable "ab" with a pending write of "cdef" at 2 gives "ab", "abcd" and
            // "abcdef". A truncation or a single byte cannot be cut, so it adds one variant only.
            if (!d.truncate && d.data.size() > 1) {
                std::string torn = text;
                applyData(torn, d, d.data.size() / 2);
                out.push_back(std::move(torn));
            }
            applyData(text, d, d.data.size());
            out.push_back(text);
        }
        return out;
    }

    // Files of a set of entries whose directories all exist in it.
    static bool reachable(const std::map<std::string, int>& entries, const std::vector<inode>& nodes,
                          const std::string& path) {
        // The root itself counts as present; every directory between it and the file needs an
        // entry of its own.
        for (std::string dir = parentOf(path); dir != "/"; dir = parentOf(dir)) {
            auto it = entries.find(dir);
            if (it == entries.end() || !nodes[it->second].dir) return false;
        }
        return true;
    }

    // Calls out with every crash state of this moment.
    void crashStates(const std::function<void(const files&)>& out) const {
        std::vector<const std::vector<nameOp>*> dirs;
        for (const auto& d : pendingNames) dirs.push_back(&d.second);
        std::map<std::string, int> entries = durableNames;
        chooseNames(dirs, 0, entries, out);
    }

    // Each directory keeps a leading run of its pending changes, independently of the others. With
    // two changes in one and one in another that makes 3 times 2 sets of names. Once all
    // directories are decided, the data of the remaining files is chosen.
    void chooseNames(const std::vector<const std::vector<nameOp>*>& dirs, size_t i,
                     const std::map<std::string, int>& entries, const std::function<void(const files&)>& out) const {
        if (i == dirs.size()) {
            std::vector<std::pair<std::string, std::vector<std::string>>> choices;
            for (const auto& e : entries)
                if (!inodes[e.second].dir && reachable(entries, inodes, e.first))
                    choices.emplace_back(e.first, variants(inodes[e.second]));
            files state;
            chooseData(choices, 0, state, out);
            return;
        }
        std::map<std::string, int> kept = entries;
        chooseNames(dirs, i + 1, kept, out);
        // kept grows by one change per round, so a later change never appears without the earlier
        // ones of its directory.
        for (const nameOp& n : *dirs[i]) {
            applyName(kept, n);
            chooseNames(dirs, i + 1, kept, out);
        }
    }

    // Goes through all combinations of the files' variants, filling one shared state. The entry is
    // removed on the way back, so out gets a reference that is valid only during the call.
    static void chooseData(const std::vector<std::pair<std::string, std::vector<std::string>>>& choices, size_t i,
                           files& state, const std::function<void(const files&)>& out) {
        if (i == choices.size()) {
            out(state);
            return;
        }
        for (const std::string& v : choices[i].second) {
            state[choices[i].first] = v;
            chooseData(choices, i + 1, state, out);
        }
        state.erase(choices[i].first);
    }
};

// The tree is read before the recorder is set, so the copy holds the state before the first
// recorded operation.
crashReplay::crashReplay(const std::string& hostRoot) : m_strRoot(hostRoot) {
    walk(hostRoot, "", m_vInitial);
    fsSetRecorder(this);
}

crashReplay::~crashReplay() { stop(); }

// May be called again, as the destructor does: the recorder is cleared only while this object is
// still recording, so one installed later by another object stays.
void crashReplay::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRecording) fsSetRecorder(nullptr);
    m_bRecording = false;
}

void crashReplay::record(const fsOp& op) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRecording) m_vOps.push_back(op);
}

namespace {
// The phone path of a host path below root, "" when it is outside.
std::string below(const std::string& root, const std::string& host) {
    // The slash test keeps siblings apart: with root "/tmp/r", "/tmp/r/a" gives "/a" but
    // "/tmp/rx/a" gives "".
    if (host.size() <= root.size() || host.compare(0, root.size(), root) != 0 || host[root.size()] != '/') return "";
    return host.substr(root.size());
}
}  // namespace

// Rebuilds the history in m, calling afterEach for the starting state and after each operation
// applied. It reads the operations without the lock, so nothing may be recorded while it runs.
void crashReplay::play(model& m, const std::function<void()>& afterEach) const {
    for (const auto& entry : m_vInitial) {
        int ino = m.add(!entry.second, entry.second.value_or(""));
        // What existed at the start counts as durable, both name and content.
        m.names[entry.first] = m.durableNames[entry.first] = ino;
    }
    afterEach();
    for (const fsOp& op : m_vOps) {
        std::string path = below(m_strRoot, op.path);
        std::string target = below(m_strRoot, op.target);
        // These operations are matched by descriptor, so the path test below does not apply to
        // them.
        bool byFd = op.op == fsOp::Write || op.op == fsOp::Sync || op.op == fsOp::Close;
        if (op.op == fsOp::Create && path.empty()) {
            // The descriptor number may have belonged to a file inside the root; a stale entry
            // would send the outside file's writes to that inode.
            m.fds.erase(op.fd);  // a file outside the root
            continue;
        }
        bool twoPaths = op.op == fsOp::Rename || op.op == fsOp::Link;
        if (!byFd && (path.empty() || (twoPaths && target.empty()))) continue;
        m.apply(op, path, target);
        afterEach();
    }
}

// Checks each distinct state once.
struct crashReplay::judge {
    const check& sound;
    result r;
    std::set<std::string> seen;
    void operator()(const files& state) {
        std::string key;
        // The size between NULs marks where each content ends, so two different states cannot run
        // together into one key.
        for (const auto& f : state) key += f.first + '\0' + std::to_string(f.second.size()) + '\0' + f.second;
        if (!seen.insert(key).second) return;
        ++r.states;
        std::string fault = sound(state);
        if (!fault.empty()) r.faults.push_back(fault);
    }
};

// Considers a crash after every operation. std::ref matters here: std::function would otherwise
// copy the judge, and its count, faults and seen states would be lost.
crashReplay::result crashReplay::replay(const check& sound) const {
    model m;
    judge j{sound, {}, {}};
    play(m, [&] { m.crashStates(std::ref(j)); });
    return j.r;
}

// Considers only a crash after the last operation, with whatever is still pending then.
crashReplay::result crashReplay::replayAtEnd(const check& sound) const {
    model m;
    judge j{sound, {}, {}};
    play(m, [] {});
    m.crashStates(std::ref(j));
    return j.r;
}

// Gives the one state in which everything pending is lost: a file appears only if its name and its
// directories are durable, with its last synced content.
crashReplay::files crashReplay::durableAtEnd() const {
    model m;
    play(m, [] {});
    files out;
    for (const auto& e : m.durableNames)
        if (!m.inodes[e.second].dir && model::reachable(m.durableNames, m.inodes, e.first))
            out[e.first] = m.inodes[e.second].durable;
    return out;
}

std::optional<std::string> versionOf(const crashReplay::files& state, const std::string& file) {
    auto it = state.find(file);
    if (it == state.end()) return std::nullopt;
    return it->second;
}

// Returns "" when the file is in one of the two allowed states, otherwise a description of the
// fault. nullopt means absent, so a file that did not exist before may be missing.
std::string oldOrNew(const crashReplay::files& state, const std::string& file,
                     const std::optional<std::string>& before, const std::optional<std::string>& after) {
    std::optional<std::string> now = versionOf(state, file);
    if (now == before || now == after) return "";
    if (!now) return file + " is gone";
    return file + " holds neither version (" + std::to_string(now->size()) + " bytes: \"" + now->substr(0, 60) + "\")";
}

crashReplay::files filesBelow(const std::string& hostRoot) {
    crashReplay::files out;
    for (const std::string& rel : listHostTree(hostRoot)) {
        struct stat st {};
        if (::lstat((hostRoot + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[rel] = readHostFile(hostRoot + rel);
    }
    return out;
}

// Writes the files of a state below hostRoot but removes nothing, so files already there and not
// in the state remain.
void writeState(const crashReplay::files& state, const std::string& hostRoot) {
    for (const auto& f : state) {
        // Creates the parents from the top down, for "/a/b/c" first "/a" and then "/a/b". The
        // search starts at 1 to skip the leading slash, and a directory that already exists does
        // no harm.
        for (size_t slash = f.first.find('/', 1); slash != std::string::npos; slash = f.first.find('/', slash + 1))
            ::mkdir((hostRoot + f.first.substr(0, slash)).c_str(), 0755);
        FILE* out = std::fopen((hostRoot + f.first).c_str(), "wb");
        if (!out) continue;
        std::fwrite(f.second.data(), 1, f.second.size(), out);
        std::fclose(out);
    }
}
