#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include <string>
#include <vector>
#include <utility>
#include <thread>

#include "platform/pathBeneath.h"
#include "platform/root.h"
#include "testRoot.h"

TEST(Files, PathAppend) {
    struct {
        const char* dir;
        const char* element;
        const char* joined;
    } cases[] = {
        {"/config", "a.cfg", "/config/a.cfg"}, {"/config/", "a.cfg", "/config/a.cfg"},
        {"/config//", "/a.cfg", "/config/a.cfg"}, {"http://h/p", "", "http://h/p/"},
        {"http://h/p/", "", "http://h/p/"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathAppend(c.dir, c.element), c.joined) << c.dir << " + " << c.element;
}

TEST(Files, Text2Bin) {
    unsigned char out[4] = {0};
    EXPECT_EQ(kobText2Bin("0aFf10", out, sizeof(out)), 3);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(kobText2Bin("", out, sizeof(out)), 0);
    for (const char* bad : {"0g", "abc", "0011223344", " 01"}) EXPECT_EQ(kobText2Bin(bad, out, sizeof(out)), -1) << bad;
}

TEST(Files, PhonePathsMapUnderTheRoot) {
    testRoot root;
    root.write("/config/a.txt", "hello world");
    EXPECT_TRUE(pathFileExist("/config/a.txt"));
    EXPECT_TRUE(pathIsDir("/config"));
    EXPECT_FALSE(pathIsDir("/config/a.txt"));
    std::string text;
    ASSERT_TRUE(fsReadFile("/config/a.txt", text, 5));
    EXPECT_EQ(text, "hello");

    chFileStdio file("/config/b.txt", "w");
    ASSERT_TRUE(file.IsFileOpened());
    EXPECT_EQ(file.Write("xyz", 1, 3), 3u);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(root.read("/config/b.txt"), "xyz");
}

TEST(Files, AtomicWriteReplacesWholeOrNothing) {
    testRoot root;
    root.write("/config/x.ini", "old");
    ASSERT_TRUE(fsWriteFileAtomic("/config/x.ini", "new content", 0600));
    EXPECT_EQ(root.read("/config/x.ini"), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(root.host("/config/x.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(fsWriteFileAtomic("/config/missing/x.ini", "data"));
    std::vector<std::string> names;
    ASSERT_TRUE(fsListDir("/config", names));
    for (const std::string& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A copy made in the kernel, and one made by hand for a recorder that must see every
// byte, give the same whole file over several buffers.
TEST(Files, CopyIsWholeWithOrWithoutARecorder) {
    testRoot root;
    std::string data;
    for (int i = 0; data.size() < 3 * 512 * 1024 + 5; ++i) data += std::to_string(i) + ",";
    root.write("/tmp/src.bin", data);
    struct bytesSeen : fsRecorder {
        size_t bytes = 0;
        void record(const fsOp& op) override { bytes += op.op == fsOp::Write ? op.data.size() : 0; }
    } seen;
    for (bool recorded : {false, true}) {
        root.write("/config/copy.bin", "old");
        fsSetRecorder(recorded ? &seen : nullptr);
        const bool copied = fsCopyFileAtomic("/tmp/src.bin", "/config/copy.bin", 0600);
        fsSetRecorder(nullptr);
        ASSERT_TRUE(copied) << recorded;
        EXPECT_EQ(root.read("/config/copy.bin"), data) << recorded;
    }
    EXPECT_EQ(seen.bytes, data.size());
    EXPECT_EQ(root.read("/tmp/src.bin"), data);
}

// A download moved into place: renamed, with the target's mode, where it is the file's
// only name; copied where it has a second one, which keeps its bytes and mode. Either way
// the old target is replaced whole and no temporary stays; a missing source changes nothing.
TEST(Files, MoveRenamesOrCopiesIntoPlace) {
    testRoot root;
    for (bool linked : {false, true}) {
        root.write("/tmp/dl/res.dat", "new bytes");
        root.write("/config/res/res.dat", "old");
        const std::string source = root.host("/tmp/dl/res.dat");
        const std::string other = root.host("/tmp/dl/other");
        if (linked) {
            ASSERT_EQ(::link(source.c_str(), other.c_str()), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        fsCopyFailure why = fsCopyFailure::transfer;
        ASSERT_TRUE(fsMoveFileAtomic("/tmp/dl/res.dat", "/config/res/res.dat", 0640, &why)) << linked;
        EXPECT_EQ(why, fsCopyFailure::none);
        EXPECT_EQ(root.read("/config/res/res.dat"), "new bytes");
        EXPECT_FALSE(root.exists("/tmp/dl/res.dat"));
        struct stat st {};
        ASSERT_EQ(::stat(root.host("/config/res/res.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(st.st_ino == before.st_ino, !linked);
        EXPECT_EQ(listHostTree(root.host("/config/res")), (std::set<std::string>{"/res.dat"}));
        if (linked) {
            struct stat kept {};
            ASSERT_EQ(::stat(other.c_str(), &kept), 0);
            EXPECT_EQ(kept.st_mode, before.st_mode);
            EXPECT_EQ(root.read("/tmp/dl/other"), "new bytes");
        }
    }
    fsCopyFailure why = fsCopyFailure::none;
    EXPECT_FALSE(fsMoveFileAtomic("/tmp/dl/none", "/config/res/res.dat", 0644, &why));
    EXPECT_EQ(why, fsCopyFailure::sourceOpen);
    EXPECT_EQ(root.read("/config/res/res.dat"), "new bytes");
}

TEST(Files, StaleTemporariesOfAtomicWritesAreRemoved) {
    testRoot root;
    root.write("/config/system/system.ini", "[AutoProvision]\n");
    root.write("/config/system/system.ini.tmpA1b2C3", "half");
    root.write("/config/user/deep/x.cfg.tmpZZ99zz", "half");
    // Not ours: other names, a ".tmp" without the six characters, a directory.
    root.write("/config/user/keep.tmp", "k");
    root.write("/config/user/keep.tmpAB", "k");
    root.write("/config/user/notes.tmpAB-123", "k");
    root.write("/config/user/dir.tmpABCDEF/inner", "k");
    EXPECT_EQ(fsRemoveStaleTemporaries("/config"), 2);
    EXPECT_FALSE(root.exists("/config/system/system.ini.tmpA1b2C3"));
    EXPECT_FALSE(root.exists("/config/user/deep/x.cfg.tmpZZ99zz"));
    for (const char* kept : {"/config/system/system.ini", "/config/user/keep.tmp", "/config/user/keep.tmpAB",
                             "/config/user/notes.tmpAB-123", "/config/user/dir.tmpABCDEF/inner"})
        EXPECT_TRUE(root.exists(kept)) << kept;
}

namespace {
// A host directory outside the phone root, with one file in it; removed afterwards.
struct outsideDir {
    outsideDir() {
        char name[] = "/tmp/zapr-outside-XXXXXX";
        path = ::mkdtemp(name) ? name : "";
        writeHostFile(path + "/victim", "untouched");
    }
    ~outsideDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    static void writeHostFile(const std::string& p, const std::string& data) {
        FILE* f = std::fopen(p.c_str(), "w");
        if (f) std::fputs(data.c_str(), f), std::fclose(f);
    }
    std::string path;
};
}  // namespace

// Links planted in a target folder (the folder itself, one on its way, a chain that only
// resolves outside) make every write, replacement or removal below them fail, whichever
// way the path is resolved; nothing outside the root changes.
TEST(Files, WritesNeverFollowALinkOnTheirWay) {
    for (bool walkOnly : {false, true}) {
        pbSetWalkOnly(walkOnly);
        testRoot root;
        outsideDir outside;
        root.write("/config/src.txt", "payload");
        root.write("/config/s/l/keep", "k");
        ASSERT_EQ(::symlink(outside.path.c_str(), root.host("/config/ringtone").c_str()), 0);
        ASSERT_EQ(::symlink("s/l/../../ringtone", root.host("/config/chain").c_str()), 0);
        ASSERT_EQ(::symlink("..", root.host("/config/s/up").c_str()), 0);
        for (const char* dir : {"/config/ringtone", "/config/chain", "/config/s/up/ringtone"}) {
            const std::string file = std::string(dir) + "/victim";
            const std::string fresh = std::string(dir) + "/new";
            EXPECT_FALSE(fsWriteFileAtomic(file.c_str(), "evil")) << dir;
            EXPECT_FALSE(fsWriteFileAtomic((file + ".MD5").c_str(), "evil")) << dir;
            EXPECT_FALSE(fsCopyFileAtomic("/config/src.txt", fresh.c_str())) << dir;
            EXPECT_FALSE(fsMoveFileAtomic("/config/src.txt", fresh.c_str())) << dir;
            EXPECT_FALSE(fsRemoveFile(file.c_str())) << dir;
            EXPECT_FALSE(fsRename("/config/src.txt", fresh.c_str())) << dir;
            EXPECT_FALSE(fsMakeDir(fresh.c_str())) << dir;
            EXPECT_FALSE(fsMakeDirs((fresh + "/deeper").c_str())) << dir;
            EXPECT_FALSE(fsMakeSymlink("x", fresh.c_str())) << dir;
            EXPECT_FALSE(fsChmod(file.c_str(), 0777)) << dir;
            EXPECT_FALSE(chFileStdio(file.c_str(), "w").IsFileOpened()) << dir;
            EXPECT_FALSE(chFileStdio(fresh.c_str(), "a").IsFileOpened()) << dir;
        }
        EXPECT_EQ(listHostTree(outside.path), (std::set<std::string>{"/victim"})) << walkOnly;
        EXPECT_EQ(readHostFile(outside.path + "/victim"), "untouched") << walkOnly;
        // The link itself is the folder's own entry: it can be replaced or removed.
        EXPECT_TRUE(fsWriteFileAtomic("/config/chain", "now a file")) << walkOnly;
        EXPECT_TRUE(fsRemoveFile("/config/ringtone")) << walkOnly;
        EXPECT_TRUE(fsMakeDirs("/config/ringtone/a/b")) << walkOnly;
        EXPECT_TRUE(fsWriteFileAtomic("/config/ringtone/a/b/../x", "ok")) << walkOnly;
        EXPECT_EQ(root.read("/config/ringtone/a/x"), "ok");
    }
    pbSetWalkOnly(false);
}

// A root that need not outlive the process writes as before but never syncs.
TEST(Files, SkippedSyncsStillWriteAndReplace) {
    testRoot root;
    struct syncCounter : fsRecorder {
        int syncs = 0;
        void record(const fsOp& op) override { syncs += op.op == fsOp::Sync || op.op == fsOp::SyncDir; }
    } counter;
    fsSetRecorder(&counter);
    fsSetSyncSkipped(true);
    ASSERT_TRUE(fsWriteFileAtomic("/config/a.cfg", "one"));
    fsReplacement replacement("/config/a.cfg");
    ASSERT_TRUE(replacement.Write("two", 3) && replacement.Commit());
    uniqueFd fd = fsOpenFd("/config/b.bin", O_RDWR | O_CREAT | O_SYNC, 0644);
    ASSERT_TRUE(fd.valid() && fsWriteAt(fd.get(), 0, "x", 1) && fsSyncFd(fd.get()) && fsSyncPath("/config"));
    fsSetSyncSkipped(false);
    EXPECT_EQ(counter.syncs, 0);
    EXPECT_TRUE(fsSyncFd(fd.get()));
    EXPECT_GT(counter.syncs, 0);
    fsSetRecorder(nullptr);
    EXPECT_EQ(root.read("/config/a.cfg"), "two");
    EXPECT_EQ(root.read("/config/b.bin"), "x");
}

// Pieces written on the writer's thread land in order; a failed write is told once, with
// its errno; a writer that goes with a piece in hand finishes it first.
TEST(Files, WriteBehindWritesInOrderAndTellsAFailure) {
    testRoot root;
    uniqueFd fd = fsOpenFd("/tmp/out.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.valid());
    const std::string one(300000, 'a'), two(200000, 'b');
    {
        fsWriteBehind writer;
        EXPECT_TRUE(writer.wait());  // nothing in hand
        writer.start(fd.get(), one.data(), one.size(), 0, static_cast<int64_t>(one.size()));
        EXPECT_TRUE(writer.wait());
        writer.start(fd.get(), two.data(), two.size());
        uniqueFd readOnly = fsOpenFd("/tmp/out.bin", O_RDONLY);
        ASSERT_TRUE(writer.wait());
        writer.start(readOnly.get(), "x", 1);
        errno = 0;
        EXPECT_FALSE(writer.wait());
        EXPECT_EQ(errno, EBADF);
        EXPECT_TRUE(writer.wait());
        writer.start(fd.get(), "end", 3);
    }
    EXPECT_TRUE(root.read("/tmp/out.bin") == one + two + "end");
    fsWriteBehind syncer;
    syncer.startSync(fd.get());
    EXPECT_TRUE(syncer.wait());
    syncer.startSync(-1);
    EXPECT_FALSE(syncer.wait());
    EXPECT_EQ(errno, EBADF);
}

// While a recorder listens, the jobs run in the caller's thread, so the record of a write
// path that hands pieces over keeps one order.
TEST(Files, WriteBehindRunsInTheCallersThreadWhileRecorded) {
    testRoot root;
    uniqueFd fd = fsOpenFd("/tmp/out.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.valid());
    struct threadRecorder : fsRecorder {
        std::vector<std::pair<fsOp::kind, std::thread::id>> ops;
        void record(const fsOp& op) override { ops.emplace_back(op.op, std::this_thread::get_id()); }
    } recorder;
    fsSetRecorder(&recorder);
    fsWriteBehind writer;
    writer.start(fd.get(), "piece", 5);
    const bool wrote = writer.wait();
    writer.startSync(fd.get());
    const bool synced = writer.wait();
    fsSetRecorder(nullptr);
    EXPECT_TRUE(wrote && synced);
    ASSERT_EQ(recorder.ops.size(), 2u);
    EXPECT_EQ(recorder.ops[0].first, fsOp::Write);
    EXPECT_EQ(recorder.ops[1].first, fsOp::Sync);
    for (const auto& op : recorder.ops) EXPECT_EQ(op.second, std::this_thread::get_id());
    EXPECT_EQ(root.read("/tmp/out.bin"), "piece");
}

// The root kept open serves paths beneath it only while it is the phone root, and a link
// beneath it is refused as anywhere.
TEST(Files, KeptRootServesOnlyItsOwnRoot) {
    std::string keptDir;
    {
        testRoot kept;
        keptDir = kept.dir();
        ASSERT_TRUE(fsMakeDirs("/config/a"));
        pbKeepRootOpen();
        ASSERT_TRUE(fsWriteFileAtomic("/config/a/x", "kept"));
        EXPECT_EQ(kept.read("/config/a/x"), "kept");
        testRoot outside;
        const std::set<std::string> before = listHostTree(outside.dir());
        ASSERT_EQ(::symlink(outside.dir().c_str(), kept.host("/config/link").c_str()), 0);
        setPhoneRoot(keptDir);
        EXPECT_FALSE(fsWriteFileAtomic("/config/link/victim", "evil"));
        EXPECT_FALSE(fsMakeDirs("/config/link/deeper"));
        EXPECT_EQ(listHostTree(outside.dir()), before);
    }
    testRoot next;
    ASSERT_TRUE(fsMakeDirs("/config/a"));
    ASSERT_TRUE(fsWriteFileAtomic("/config/a/x", "next"));
    EXPECT_EQ(next.read("/config/a/x"), "next");
    EXPECT_FALSE(std::filesystem::exists(keptDir));
}
