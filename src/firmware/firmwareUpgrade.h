#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/romLayout.h"
#include "firmware/romSignature.h"
#include "firmware/romVerify.h"
#include "platform/files.h"
#include "platform/uniqueFd.h"

// Reads a ROM image as a stream, verifies it block by block and writes the blocks to be
// installed into the ROM file and the installer tool into the tool file. The image is
// never held whole: one header buffer and one data buffer bound the memory.
class FirmwareUpgrade {
public:
    // Negative capacities give 256 and 524288 bytes. The last flag is not used.
    FirmwareUpgrade(int headerCapacity, int dataCapacity, bool toolOnly, bool unused = false);
    virtual ~FirmwareUpgrade();
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

    // The image's bytes; this class's own stream delivers nothing.
    virtual bool Open();
    virtual int Read(char* buffer, int size);
    virtual bool Close();
    // Opens the stream to deliver the image from offset on: the offset it starts at
    // (offset, or 0 when it can only start at the beginning), -1 when it does not open.
    virtual long long OpenAt(long long offset);

    bool allocBuffers();
    bool loadVersionInfo();
    bool checkRomHead(const char* buffer, int length);
    // 0 on success, -5 when the first read is short, -14 on any other failure.
    int streamRom();
    // streamRom in two steps: the ROM header, then the blocks of the same stream.
    int streamHead();
    int streamBlocks();
    // Where a cut stream goes on: the image offset at the end of the last verified block
    // (the ROM header counts as one); 0 before any.
    long long resumeOffset() const { return m_checkpoint.nImageOffset; }
    // Index of the block a resumed stream starts with.
    int resumeBlock() const { return m_checkpoint.nBlocks; }
    // streamRom for a stream that OpenAt(resumeOffset()) opened at `at`, with both files
    // still open from the last attempt: at the checkpoint the files are cut back to it and
    // the blocks go on; at 0 (the stream could not go on, or the image changed) the files
    // are emptied and the image streams anew. 0 on success, else like streamRom.
    int streamFrom(long long at);
    // Forgets the checkpoint: the next attempt starts from the beginning.
    void forgetCheckpoint() { m_checkpoint = romCheckpoint(); }
    // The last streamFrom went on at the checkpoint.
    bool resumed() const { return m_bResumed; }
    bool filesOpen() const { return m_pRomFile && m_pToolFile; }
    // The header bytes checked before (the prefetch): a streamed ROM header that differs
    // from them fails with lastError 39. Empty: no such check.
    void expectRomHead(const std::string& head) { m_strExpectedHead = head; }
    // The longest installTool waits for the tool, in ms (-1: for ever).
    void setToolTimeout(int ms) { m_nToolTimeoutMs = ms; }
    // Takes the image's verified bytes, in order, while it streams (null: none).
    void setImageDigest(romStreamDigest* digest) { m_pDigest = digest; }
    int64_t toolBytes() const { return m_nToolWritten; }
    bool openRomFile(const char* path);
    bool openToolFile(const char* path);
    void closeFiles();
    // Puts both output files and their directory on disk, then closes them.
    bool syncFiles();
    bool installTool(bool wait, bool crcFlag, bool mFlag);

    int lastError() const { return m_nLastError; }
    int blockCount() const { return m_nBlockCount; }
    const versionInfo* installedVersion() const { return m_pVersionInfo.get(); }
    const std::string& romPath() const { return m_strRomPath; }
    const std::string& toolPath() const { return m_strToolPath; }
    // Removes both output files (after a failed download: a cut image must not stay
    // where it could be taken for a whole one).
    void removeFiles();

protected:
    int m_nLastError = 0;

private:
    // Keeps a nonzero error code in lastError; true for 0.
    bool noteError(int code);
    bool checkHeadCrcAndMagic(const unsigned char* head, size_t size);
    bool checkRomInfo(const romHeader& header);
    int64_t storeBlock(const blockHeader& block, const unsigned char* rawHeader, size_t available, bool dropped);
    bool isDropped(const blockHeader& block) const;
    bool writeRom(const unsigned char* data, size_t size);
    // writeRom in two halves, the write running on the writer's thread in between: false
    // from the start when it cannot be handed over (writeRom then tells why).
    bool startRomWrite(const unsigned char* data, size_t size);
    bool finishRomWrite(size_t size);
    int64_t writebackDue(size_t size) const;
    void romWritten(size_t size);  // counts a written piece and its write-back
    // Waits for the sync in hand: false when a sync of either file has failed since it was opened.
    bool settleSyncs();
    void startSync(int target);  // kSyncTool or kSyncRom
    void syncRomWhenDue();
    bool writeTool(const unsigned char* data, size_t size);
    // Reads until size bytes came or the stream ends; the byte count.
    size_t readFull(unsigned char* buffer, size_t size);
    bool openOutput(const char* path, std::unique_ptr<fsReplacement>& file);
    bool headMatchesExpected(const unsigned char* head, size_t size);
    void markCheckpoint();
    bool cutFilesTo(int64_t romBytes, int64_t toolBytes);

    // The verifier's state at a verified block boundary: each block's check starts anew
    // there, so the counts and the bytes in both files are all it needs.
    struct romCheckpoint {
        long long nImageOffset = 0;
        int64_t nRomBytes = 0;
        int64_t nToolBytes = 0;
        uint64_t nConsumed = 0;  // block bytes, of rom_lenght
        uint32_t nRomLength = 0;
        int nBlocks = 0;      // blocks verified, dropped ones included
        int nBlockCount = 0;  // blockCount then
    };

    std::unique_ptr<versionInfo> m_pVersionInfo;
    size_t m_nHeaderCapacity;
    size_t m_nDataCapacity;
    // Word arrays, so both buffers start aligned for crc32 and sum32.
    std::unique_ptr<uint32_t[]> m_pHeader;
    std::unique_ptr<uint32_t[]> m_pData;
    // Both files are written under a temporary name and replace the target whole, so a
    // tool still reading an earlier ROM file never sees it change.
    std::unique_ptr<fsReplacement> m_pRomFile;
    int64_t m_nRomWritten = 0;
    int64_t m_nRomFlushed = 0;  // written back up to here
    std::unique_ptr<fsWriteBehind> m_pWriter;
    std::unique_ptr<fsReplacement> m_pToolFile;
    int64_t m_nToolWritten = 0;
    // Syncs the tool file once it is whole, and the ROM file every few MiB, while the ROM
    // streams; goes before the files do.
    std::unique_ptr<fsWriteBehind> m_pSyncer;
    int m_nSyncing = 0;         // the file it has: kSyncTool, kSyncRom or 0
    int64_t m_nRomSynced = 0;   // ROM bytes written when its last sync started
    bool m_bToolSyncFailed = false;
    bool m_bRomSyncFailed = false;
    std::string m_strExpectedHead;
    romStreamDigest* m_pDigest = nullptr;
    size_t m_nCarry = 0;         // bytes of the first block already in the header buffer
    uint32_t m_nRomLength = 0;
    uint32_t m_nImageStart = 0;  // the ROM header's size: where the blocks start
    uint64_t m_nConsumed = 0;    // block bytes verified so far
    int m_nBlocksDone = 0;
    romCheckpoint m_checkpoint;
    bool m_bResumed = false;
    int m_nToolTimeoutMs = -1;
    std::string m_strToolPath = "/tmp/firmware.too";
    std::string m_strRomPath = "/tmp/firmware.rom";
    bool m_bToolOnly;
    int m_nBlockCount = 0;
};

// A FirmwareUpgrade that reads its image from a local file (tools, tests, benchmarks);
// the path is a phone path, mapped when Open runs.
class romFileStream : public FirmwareUpgrade {
public:
    explicit romFileStream(std::string path, int headerCapacity = -1, int dataCapacity = -1, bool toolOnly = true);
    ~romFileStream() override;
    bool Open() override;
    int Read(char* buffer, int size) override;
    bool Close() override;
    long long OpenAt(long long offset) override;

private:
    std::string m_strPath;
    chFileStdio m_file;
};
