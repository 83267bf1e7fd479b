/*
 * Streams a ROM image through Read, checks its header and its blocks, and splits it into a ROM
 * file and the tool that is later run on it. The buffers must be allocated and both outputs opened
 * first; streamFrom then starts or resumes the transfer, and installTool syncs the files and runs
 * the tool. A checkpoint taken after the header and after each whole block records the counts to
 * which both files can be cut back. Background writes and syncs work on the same files, so they
 * are waited for before a file is cut, closed or replaced.
 */
#include "firmware/firmwareUpgrade.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "firmware/romTool.h"
#include "log.h"
#include "platform/runStatus.h"

using namespace romLayout;

namespace {

constexpr size_t kDefaultHeader = 256;
constexpr size_t kDefaultData = 0x80000;
constexpr size_t kSpare = 64;
// Small enough that the last step, which the final sync waits for, is short.
constexpr int64_t kWritebackStep = 1 << 20;
// The ROM file is synced this often while it streams: the device's cache is emptied beside
// the stream instead of all at the end.
constexpr int64_t kSyncStep = 4 << 20;
// The codes start at 1 because 0 in m_nSyncing means that no sync is running.
constexpr int kSyncTool = 1;
constexpr int kSyncRom = 2;
// Pieces smaller than this are written at once: a hand-over would cost more than it hides.
constexpr size_t kWriteBehindMin = 64 * 1024;

// "/tmp/rom.bin" gives "/tmp/". Without a slash npos + 1 wraps to 0 and the result is empty.
std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// Rounds up to whole words, so 5 bytes take 2 words, and gives the byte buffers the alignment of a
// uint32_t. A failed allocation returns null instead of throwing; the content is not initialised.
std::unique_ptr<uint32_t[]> wordBuffer(size_t bytes) {
    return std::unique_ptr<uint32_t[]>(new (std::nothrow) uint32_t[(bytes + 3) / 4]);
}

}  // namespace

// ------------------------------------------------------------------ FirmwareUpgrade

FirmwareUpgrade::FirmwareUpgrade(int headerCapacity, int dataCapacity, bool toolOnly, bool)
    : m_nHeaderCapacity(headerCapacity < 0 ? kDefaultHeader : static_cast<size_t>(headerCapacity)),
      m_nDataCapacity(dataCapacity < 0 ? kDefaultData : static_cast<size_t>(dataCapacity)),
      m_bToolOnly(toolOnly) {
    // The first data bytes arrive in the header buffer and move to the data buffer.
    m_nDataCapacity = std::max(m_nDataCapacity, m_nHeaderCapacity);
}

FirmwareUpgrade::~FirmwareUpgrade() = default;

// The base class has no source of its own: it cannot open and delivers no bytes until a derived
// class overrides these.
bool FirmwareUpgrade::Open() { return false; }
int FirmwareUpgrade::Read(char*, int) { return 0; }
bool FirmwareUpgrade::Close() { return false; }
// Returns the offset at which the stream really starts, or -1 on failure. A source that can only
// open at the beginning answers 0, which makes streamFrom start over.
long long FirmwareUpgrade::OpenAt(long long) { return Open() ? 0 : -1; }

// Leaves either both buffers or none. The old ones are released first, so old and new are not held
// at the same time. The spare bytes are not part of the capacities that bound the reads.
bool FirmwareUpgrade::allocBuffers() {
    m_pHeader.reset();
    m_pData.reset();
    m_pHeader = wordBuffer(m_nHeaderCapacity + kSpare);
    if (!m_pHeader) {
        m_nLastError = ROM_ERR_ALLOC;
        ZLOG(LOG_LEVEL_ERROR, "failed to malloc,%d\n", static_cast<int>(m_nHeaderCapacity));
        return false;
    }
    m_pData = wordBuffer(m_nDataCapacity + kSpare);
    if (!m_pData) {
        m_nLastError = ROM_ERR_ALLOC;
        ZLOG(LOG_LEVEL_ERROR, "failed to malloc,%d\n", static_cast<int>(m_nDataCapacity));
        m_pHeader.reset();
        return false;
    }
    return true;
}

// Turns a code into a result. Code 0 keeps an earlier m_nLastError, so that field means something
// only after a failure.
bool FirmwareUpgrade::noteError(int code) {
    if (code == 0) return true;
    m_nLastError = code;
    return false;
}

bool FirmwareUpgrade::loadVersionInfo() { return readVersionFile(m_pVersionInfo); }

bool FirmwareUpgrade::checkHeadCrcAndMagic(const unsigned char* head, size_t size) {
    return noteError(romHeadError(head, size));
}

// Needs the version info that loadVersionInfo reads; without it the header is refused, not
// accepted unchecked.
bool FirmwareUpgrade::checkRomInfo(const romHeader& header) {
    if (!m_pVersionInfo) {
        m_nLastError = ROM_ERR_VERSION_FILE;
        return false;
    }
    return noteError(romInfoError(header, *m_pVersionInfo));
}
// Judges a header held in memory without streaming or writing anything. The buffer must contain
// the whole header: the sizes are checked first, so that the CRC is computed only over bytes that
// are there.
bool FirmwareUpgrade::checkRomHead(const char* buffer, int length) {
    if (!buffer || length <= 0) {
        ZLOG(LOG_LEVEL_ERROR, "parm err\n");
        m_nLastError = ROM_ERR_NO_DATA;
        return false;
    }
    if (!loadVersionInfo()) {
        m_nLastError = ROM_ERR_VERSION_FILE;
        return false;
    }
    const unsigned char* head = reinterpret_cast<const unsigned char*>(buffer);
    romHeader header;
    const size_t available = static_cast<size_t>(length);
    if (!parseRomHeader(head, available, header) || available < header.size || header.size < kRomHeaderMin) {
        m_nLastError = ROM_ERR_HEAD_SHORT;
        ZLOG(LOG_LEVEL_ERROR, "rom head size err\n");
        return false;
    }
    if (!checkHeadCrcAndMagic(head, header.size)) return false;
    ZLOG(LOG_LEVEL_INFO, "judeg rom head\n");
    return checkRomInfo(header);
}

// Read may deliver less than asked, so this repeats until the buffer is full. A short total means
// the end of the stream or an error, which the result does not tell apart. The cap of 1 << 30
// keeps the size within an int.
size_t FirmwareUpgrade::readFull(unsigned char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        int n = Read(reinterpret_cast<char*>(buffer + got), static_cast<int>(std::min<size_t>(size - got, 1u << 30)));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int FirmwareUpgrade::streamRom() {
    const int rc = streamHead();
    return rc == 0 ? streamBlocks() : rc;
}

// An empty expectation accepts any header. The expected bytes may be longer than the header, in
// which case only the first size bytes are compared.
bool FirmwareUpgrade::headMatchesExpected(const unsigned char* head, size_t size) {
    if (m_strExpectedHead.empty()) return true;
    if (m_strExpectedHead.size() >= size && std::memcmp(m_strExpectedHead.data(), head, size) == 0) return true;
    m_nLastError = ROM_ERR_HEAD_CHANGED;
    ZLOG(LOG_LEVEL_ERROR, "the streamed ROM header is not the one checked before\n");
    return false;
}

// Starts a transfer from nothing: resets the counters, then reads, checks and stores the ROM
// header. It fills the whole header buffer, so an image shorter than that buffer is refused even
// if its header is complete.
int FirmwareUpgrade::streamHead() {
    m_nBlockCount = 0;
    m_nCarry = 0;
    m_nRomLength = 0;
    m_nConsumed = 0;
    m_nBlocksDone = 0;
    // Cleared before anything is read, so a failure in the header leaves no old position to resume
    // from.
    forgetCheckpoint();
    if (!m_pHeader || !m_pData) {
        m_nLastError = ROM_ERR_ALLOC;
        return -14;
    }
    unsigned char* head = reinterpret_cast<unsigned char*>(m_pHeader.get());
    const size_t capacity = m_nHeaderCapacity;
    const size_t first = readFull(head, capacity);
    if (first < capacity) {
        m_nLastError = ROM_ERR_STREAM_SHORT;
        ZLOG(LOG_LEVEL_ERROR, "failed to read url\n");
        return -5;
    }
    romHeader rom;
    if (!parseRomHeader(head, first, rom) || rom.size > first || rom.size < kRomHeaderMin) {
        m_nLastError = ROM_ERR_HEAD_SIZE;
        ZLOG(LOG_LEVEL_ERROR, "shit happed on r_hsize[%d] > buf_siz[%d]\n\n", static_cast<int>(rom.size),
             static_cast<int>(first));
        return -14;
    }
    if (!checkHeadCrcAndMagic(head, rom.size)) {
        ZLOG(LOG_LEVEL_ERROR, "shit happed on verify ROM header!\n\n");
        return -14;
    }
    if (!headMatchesExpected(head, rom.size) || !checkRomInfo(rom)) return -14;
    ZLOG(LOG_LEVEL_INFO, "save ROM header:%d bytes...\n\n", static_cast<int>(rom.size));
    // The header reaches the file only after its size, CRC, expected bytes and version info have
    // passed.
    if (!m_pRomFile || !fdWriteAll(m_pRomFile->Fd(), head, rom.size)) {
        ZLOG(LOG_LEVEL_ERROR, "failed to save ROM header\n\n");
        return -14;
    }
    if (m_pDigest) {
        m_pDigest->reset();
        m_pDigest->update(head, rom.size);
        m_pDigest->commitBlock();
    }
    m_nRomWritten += rom.size;
    // With a 256-byte buffer and a 96-byte header, 160 bytes already belong to the first block.
    // They move to the front of the buffer, and streamBlocks reads on behind them.
    m_nCarry = capacity - rom.size;
    m_nRomLength = rom.romLength;
    m_nImageStart = rom.size;
    std::memmove(head, head + rom.size, m_nCarry);
    markCheckpoint();
    return 0;
}

// Valid only at a block boundary, where the file lengths and the image offset belong together. A
// 96-byte header and 1000 consumed bytes give image offset 1096. Bytes read ahead are not
// recorded, since a resumed stream delivers them again.
void FirmwareUpgrade::markCheckpoint() {
    m_checkpoint.nImageOffset = static_cast<long long>(m_nImageStart + m_nConsumed);
    m_checkpoint.nRomBytes = m_nRomWritten;
    m_checkpoint.nToolBytes = m_nToolWritten;
    m_checkpoint.nConsumed = m_nConsumed;
    m_checkpoint.nRomLength = m_nRomLength;
    m_checkpoint.nBlocks = m_nBlocksDone;
    m_checkpoint.nBlockCount = m_nBlockCount;
}

// Waits for the running sync and files its result under the ROM or the tool. The answer covers
// earlier failures too, so false does not mean that the last sync failed. A nonzero m_nSyncing
// implies that m_pSyncer exists, as startSync sets both.
bool FirmwareUpgrade::settleSyncs() {
    // A failure counts until the file is made anew: a later sync of it may not see it again.
    if (m_nSyncing != 0 && !m_pSyncer->wait()) (m_nSyncing == kSyncTool ? m_bToolSyncFailed : m_bRomSyncFailed) = true;
    m_nSyncing = 0;
    return !m_bToolSyncFailed && !m_bRomSyncFailed;
}

// One syncer serves both files, so the previous sync has to end first. Its failure is kept in the
// flags and shows up in syncFiles.
void FirmwareUpgrade::startSync(int target) {
    settleSyncs();
    if (!m_pSyncer) m_pSyncer = std::make_unique<fsWriteBehind>();
    m_pSyncer->startSync((target == kSyncTool ? m_pToolFile : m_pRomFile)->Fd());
    m_nSyncing = target;
}

// The next ROM sync starts once a step more is written and the last sync has ended.
void FirmwareUpgrade::syncRomWhenDue() {
    // While a sync is running this gives up at once, because startSync would wait for it and hold
    // up the stream. A later write asks again.
    if (!m_pRomFile || m_nRomWritten - m_nRomSynced < kSyncStep || (m_pSyncer && m_pSyncer->busy())) return;
    m_nRomSynced = m_nRomWritten;
    startSync(kSyncRom);
}

// Takes both files back to a checkpoint, or to nothing for a restart.
bool FirmwareUpgrade::cutFilesTo(int64_t romBytes, int64_t toolBytes) {
    settleSyncs();
    if (!m_pRomFile || !m_pToolFile || !m_pRomFile->CutTo(romBytes) || !m_pToolFile->CutTo(toolBytes)) {
        ZLOG(LOG_LEVEL_ERROR, "failed to cut rom and tool back to %lld and %lld bytes,%m\n",
             static_cast<long long>(romBytes), static_cast<long long>(toolBytes));
        return false;
    }
    m_nRomWritten = romBytes;
    // The marks must not lie beyond the new end, or the pending lengths would turn negative and
    // hold back the next writeback and sync. Flushed up to 5 MiB and cut to 3 MiB, the mark
    // becomes 3 MiB.
    m_nRomFlushed = std::min(m_nRomFlushed, romBytes);
    m_nRomSynced = std::min(m_nRomSynced, romBytes);
    m_nToolWritten = toolBytes;
    return true;
}

// Takes the offset at which the source was really opened. The checkpoint's offset resumes, 0
// starts over, and anything else, such as the -1 of a failed OpenAt, is an error.
int FirmwareUpgrade::streamFrom(long long at) {
    m_bResumed = false;
    if (at > 0 && at == m_checkpoint.nImageOffset) {
        // Removes what the interrupted block had already written, as that block is streamed again
        // from its header.
        if (!cutFilesTo(m_checkpoint.nRomBytes, m_checkpoint.nToolBytes)) return -14;
        m_nConsumed = m_checkpoint.nConsumed;
        m_nRomLength = m_checkpoint.nRomLength;
        m_nBlocksDone = m_checkpoint.nBlocks;
        m_nBlockCount = m_checkpoint.nBlockCount;
        // The stream stands at a block header, and what the buffer held from the broken transfer
        // no longer counts.
        m_nCarry = 0;
        m_bResumed = true;
        ZLOG(LOG_LEVEL_INFO, "Resume rom at block %d offset %lld\n", m_checkpoint.nBlocks, at);
        return streamBlocks();
    }
    if (at != 0) {
        m_nLastError = ROM_ERR_STREAM_OPEN;
        ZLOG(LOG_LEVEL_ERROR, "rom stream opened at %lld, not at %lld or 0\n", at, m_checkpoint.nImageOffset);
        return -14;
    }
    if (m_checkpoint.nImageOffset > 0)
        ZLOG(LOG_LEVEL_INFO, "Restart rom at offset 0: the stream did not go on at offset %lld\n",
             m_checkpoint.nImageOffset);
    forgetCheckpoint();
    if (!cutFilesTo(0, 0)) return -14;
    return streamRom();
}

// Handles one block per pass: fill the buffer, check the block header, store the data, keep what
// belongs to the next block. It continues from m_nConsumed and m_nCarry, which streamHead or
// streamFrom has set.
int FirmwareUpgrade::streamBlocks() {
    if (!m_pHeader || !m_pData) {
        m_nLastError = ROM_ERR_ALLOC;
        return -14;
    }
    unsigned char* head = reinterpret_cast<unsigned char*>(m_pHeader.get());
    const size_t capacity = m_nHeaderCapacity;
    size_t carry = m_nCarry;
    const uint32_t romLength = m_nRomLength;
    ZLOG(LOG_LEVEL_INFO, "Down ROM data\n");

    uint64_t consumed = m_nConsumed;
    while (consumed < romLength) {
        // A short read is no error here, because the last block may be smaller than the buffer.
        // The size checks that follow decide whether the header is complete.
        const size_t available = carry + readFull(head + carry, capacity - carry);
        blockHeader block;
        if (!parseBlockHeader(head, available, block) || block.size > available || block.size < kBlockHeaderMin) {
            m_nLastError = ROM_ERR_BLK_SIZE;
            ZLOG(LOG_LEVEL_ERROR, "shit happed on b_hsize[%d] > buf_siz[%d]\n\n", static_cast<int>(block.size),
                 static_cast<int>(available));
            return -14;
        }
        if (!noteError(blockHeadError(head, block))) {
            ZLOG(LOG_LEVEL_ERROR, "shit happed on verify BLK header!\n\n");
            return -14;
        }
        if (block.total < block.size) {
            // A block that ends inside its own header has no data to count.
            m_nLastError = ROM_ERR_BLK_DATA;
            ZLOG(LOG_LEVEL_ERROR, "fatal error,blk_got[%d]!=blk_total[%d].\n\n", static_cast<int>(available),
                 static_cast<int>(block.total));
            return -14;
        }
        const bool dropped = isDropped(block);
        if (dropped)
            ZLOG(LOG_LEVEL_INFO, "drop this block,%s,%s\n\n", block.moduleName.c_str(), block.moduleVersion.c_str());
        // A full 256-byte buffer with a 64-byte block header and a total of 100 has 36 data bytes
        // in hand; the other 156 start the next block. They fit the data buffer because the
        // constructor made it at least as large as the header buffer.
        const size_t inHand = std::min<size_t>(available - block.size, block.total - block.size);
        std::memcpy(m_pData.get(), head + block.size, inHand);
        if (m_pDigest) m_pDigest->beginBlock();
        const int64_t more = storeBlock(block, head, inHand, dropped);
        if (more < 0) {
            m_nLastError = ROM_ERR_BLOCKS;
            ZLOG(LOG_LEVEL_ERROR, "fatal error,rom_got[%d]!=rom_lenght[%d].\n\n", static_cast<int>(consumed),
                 static_cast<int>(romLength));
            return -14;
        }
        // The whole block was already in the buffer, so storeBlock had nothing to read, and the
        // rest is moved to the front.
        if (available > block.total) {
            carry = available - block.total;
            std::memmove(head, head + block.total, carry);
        } else {
            // All buffered bytes belonged to this block; together with those storeBlock read they
            // must make up its total exactly.
            const uint64_t got = available + static_cast<uint64_t>(more);
            if (got != block.total) {
                m_nLastError = ROM_ERR_BLK_DATA;
                ZLOG(LOG_LEVEL_ERROR, "fatal error,blk_got[%d]!=blk_total[%d].\n\n", static_cast<int>(got),
                     static_cast<int>(block.total));
                return -14;
            }
            carry = 0;
        }
        // Progress counts only once the whole block has passed its checks, so the checkpoint
        // cannot point into a block or behind a rejected one.
        if (m_pDigest) m_pDigest->commitBlock();
        consumed += block.total;
        m_nConsumed = consumed;
        ++m_nBlocksDone;
        markCheckpoint();
        runStatus().block(m_nBlocksDone);
    }
    // Catches a last block that overshoots: with a ROM length of 1000, blocks of 600 and 500 end
    // at 1100 and are refused.
    if (consumed != romLength) {
        m_nLastError = ROM_ERR_BLOCKS;
        ZLOG(LOG_LEVEL_ERROR, "fatal error,rom_got[%d]!=rom_lenght[%d].\n\n", static_cast<int>(consumed),
             static_cast<int>(romLength));
        return -14;
    }
    return 0;
}

// A block is dropped when the version info lists the same module with the same version; a
// different version is kept. Without version info nothing is dropped.
bool FirmwareUpgrade::isDropped(const blockHeader& block) const {
    if (!m_pVersionInfo) return false;
    for (const moduleInfo& module : m_pVersionInfo->modules)
        if (module.name == block.moduleName && module.version == block.moduleVersion) return true;
    return false;
}

// Checks one block while passing its data to the ROM file, the tool file or both. The first
// available bytes are already in m_pData, and the rest is read here. Returns the number of bytes
// read from the stream, without those in hand, or -1.
int64_t FirmwareUpgrade::storeBlock(const blockHeader& block, const unsigned char* rawHeader, size_t available,
                                    bool dropped) {
    const bool firmware = isFirmwareBlock(block.type);
    const bool tool = block.type == kBlockTool;
    if (!firmware && !tool) {
        m_nLastError = ROM_ERR_BLK_DATA;
        ZLOG(LOG_LEVEL_ERROR, "invalid blk type:%d\n\n", static_cast<int>(block.type));
        return -1;
    }
    const bool verified = block.verifyKind == kVerifyCrc || block.verifyKind == kVerifySum;
    const uint64_t dataLength = block.total - block.size;
    // Bytes that nothing checked never go to the flash.
    if (firmware && !dropped && (!verified || block.verifyLength < dataLength)) {
        ZLOG(LOG_LEVEL_ERROR, "unverified firmware block %s refused: verify kind %d over %u of %llu bytes\n",
             block.moduleName.c_str(), static_cast<int>(block.verifyKind), block.verifyLength,
             static_cast<unsigned long long>(dataLength));
        return -1;
    }
    // The digest takes the bytes of dropped blocks too, so it follows the image and not the ROM
    // file.
    if (m_pDigest) m_pDigest->update(rawHeader, block.size);
    if (firmware && !dropped) {
        // Counts only firmware blocks that go to the ROM file; installTool refuses to run when
        // there are none.
        ++m_nBlockCount;
        if (!writeRom(rawHeader, block.size)) return -1;
    }
    if (tool && !m_bToolOnly && !writeRom(rawHeader, block.size)) return -1;

    const bool toRom = !dropped && (firmware || !m_bToolOnly);
    // A firmware piece goes to the ROM file while it is verified, and the next piece is read
    // into the other half of the buffer meanwhile: write and check both only read theirs.
    const bool behindAll = toRom && !tool;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(dataLength, available));
    // Half the buffer, rounded down to a multiple of 64: the default 0x80000 gives 0x40000, and a
    // capacity of 1000 gives 448.
    const size_t half = (m_nDataCapacity / 2) & ~static_cast<size_t>(63);
    // The data in hand must fit the first half, or it would reach into the half that the next read
    // fills.
    const bool halves = behindAll && half >= kWriteBehindMin && piece <= half;
    const size_t step = halves ? half : m_nDataCapacity;
    unsigned char* const base = reinterpret_cast<unsigned char*>(m_pData.get());
    unsigned char* data = base;
    size_t inFlight = 0;  // the piece the writer has, 0 for none
    // The mark is cleared even when the write failed, so the same write is not waited for twice.
    auto settle = [this, &inFlight] {
        const bool ok = inFlight == 0 || finishRomWrite(inFlight);
        inFlight = 0;
        return ok;
    };
    uint64_t done = 0;
    uint32_t running = 0;
    int64_t readBytes = 0;
    for (;;) {
        // The check may cover only the front of the data. With a verify length of 1000, 800 bytes
        // done and a piece of 500, 200 bytes count, and later pieces count none.
        const size_t within = done < block.verifyLength
                                  ? static_cast<size_t>(std::min<uint64_t>(piece, block.verifyLength - done))
                                  : 0;
        // The previous write must also end before the next starts because finishing it advances
        // the counters from which the next writeback is worked out.
        if (!settle()) return -1;  // one piece at a time, in order
        if (behindAll && piece >= kWriteBehindMin && startRomWrite(data, piece)) inFlight = piece;
        // The running value carries over from piece to piece, so the result does not depend on how
        // the data was split.
        if (verified && within > 0)
            running = block.verifyKind == kVerifyCrc ? romLayout::crc32(running, data, within) : romLayout::sum32(running, data, within);
        if (m_pDigest) m_pDigest->update(data, piece);
        // The tool file receives only bytes within the verified length, while the digest takes the
        // whole piece.
        if (tool && verified && within > 0 && !writeTool(data, within)) return -1;
        // Covers tool data meant for the ROM file and pieces too small to be handed over.
        if (inFlight == 0 && toRom && !writeRom(data, piece)) return -1;
        done += piece;
        if (done >= dataLength) break;
        piece = static_cast<size_t>(std::min<uint64_t>(step, dataLength - done));
        if (halves) data = data == base ? base + half : base;  // its last write has ended
        // With a single buffer the next read would overwrite the bytes still being written, so the
        // write has to end first.
        if (!halves && !settle()) return -1;
        size_t n = readFull(data, piece);
        readBytes += static_cast<int64_t>(n);
        if (n < piece) {
            // The writer must let go of the buffer and the file before this returns, even though
            // the block has already failed.
            settle();
            m_nLastError = ROM_ERR_STREAM_SHORT;
            ZLOG(LOG_LEVEL_ERROR, "failed to read url,%m\n\n");
            return -1;
        }
    }
    if (!settle()) return -1;
    // The tool is whole: it goes to disk while the ROM streams, and the commit that takes it
    // takes what the file system had pending too, so the final syncs find little to do.
    if (tool && m_pToolFile) startSync(kSyncTool);
    // The data is in the files before its check is complete. On a mismatch the checkpoint still
    // stands before this block, so a resume or a restart cuts the bytes off again.
    if (running != block.verifyValue) {
        m_nLastError = ROM_ERR_BLK_DATA;
        ZLOG(LOG_LEVEL_ERROR, "shit happed on verify_blk[0x%08x] > verify_cal[0x%08x]\n\n", block.verifyValue, running);
        return -1;
    }
    return readBytes;
}

bool FirmwareUpgrade::writeRom(const unsigned char* data, size_t size) {
    if (!m_pRomFile) {
        ZLOG(LOG_LEVEL_ERROR, "failed to save rom,%m\n");
        m_nLastError = ROM_ERR_ROM_NOT_OPEN;
        return false;
    }
    // Worked out before romWritten moves the counters; afterwards the same size would be counted
    // twice.
    const int64_t due = writebackDue(size);
    if (!fdWriteAll(m_pRomFile->Fd(), data, size)) {
        ZLOG(LOG_LEVEL_ERROR, "failed to save data,%m,%d\n\n", -1);
        return false;
    }
    if (due > 0) fsStartWriteback(m_pRomFile->Fd(), m_nRomFlushed, due);
    romWritten(size);
    return true;
}

// The disk takes the ROM file, some MiB at a time, while the next pieces are verified: the
// length to write back once size more bytes are written, 0 while the step is not full.
int64_t FirmwareUpgrade::writebackDue(size_t size) const {
    // With nothing flushed, 900 KiB written and 200 KiB to come, 1100 KiB are pending. That
    // exceeds the 1024 KiB step, so all 1100 KiB are due.
    const int64_t pending = m_nRomWritten + static_cast<int64_t>(size) - m_nRomFlushed;
    return pending >= kWritebackStep ? pending : 0;
}

// Books a write that has succeeded. The flush mark is set before m_nRomWritten grows, since
// writebackDue expects the count from before the write.
void FirmwareUpgrade::romWritten(size_t size) {
    if (writebackDue(size) > 0) m_nRomFlushed = m_nRomWritten + static_cast<int64_t>(size);
    m_nRomWritten += static_cast<int64_t>(size);
    syncRomWhenDue();
}

// The bytes must stay unchanged until finishRomWrite. The counters wait for it too, so a failed
// write is not booked.
bool FirmwareUpgrade::startRomWrite(const unsigned char* data, size_t size) {
    if (!m_pRomFile) return false;  // writeRom tells
    if (!m_pWriter) m_pWriter = std::make_unique<fsWriteBehind>();
    m_pWriter->start(m_pRomFile->Fd(), data, size, m_nRomFlushed, writebackDue(size));
    return true;
}

bool FirmwareUpgrade::finishRomWrite(size_t size) {
    if (!m_pWriter->wait()) {
        ZLOG(LOG_LEVEL_ERROR, "failed to save data,%m,%d\n\n", -1);
        return false;
    }
    romWritten(size);
    return true;
}

// Tool data is written without the stepwise writeback of the ROM file; its sync starts when the
// block is complete.
bool FirmwareUpgrade::writeTool(const unsigned char* data, size_t size) {
    if (!m_pToolFile) {
        m_nLastError = ROM_ERR_TOOL_NOT_OPEN;
        return false;
    }
    if (!fdWriteAll(m_pToolFile->Fd(), data, size)) {
        ZLOG(LOG_LEVEL_ERROR, "failed to save data,%m,%d\n\n", -1);
        return false;
    }
    m_nToolWritten += static_cast<int64_t>(size);
    return true;
}

bool FirmwareUpgrade::openOutput(const char* path, std::unique_ptr<fsReplacement>& file) {
    file = std::make_unique<fsReplacement>(path, 0777);
    if (file->IsOpened()) return true;
    // The object is dropped on failure because the other methods take a non-null pointer as an
    // open file.
    file.reset();
    return false;
}

bool FirmwareUpgrade::openRomFile(const char* path) {
    // A sync may still be running on the file being replaced. It has to end before the failure
    // flag is cleared, or its late failure would be charged to the new file.
    settleSyncs();
    m_bRomSyncFailed = false;
    if (path) m_strRomPath = path;
    m_nRomWritten = 0;
    m_nRomFlushed = 0;
    m_nRomSynced = 0;
    return openOutput(path, m_pRomFile);
}

bool FirmwareUpgrade::openToolFile(const char* path) {
    settleSyncs();
    m_bToolSyncFailed = false;
    if (path) m_strToolPath = path;
    m_nToolWritten = 0;
    if (openOutput(path, m_pToolFile)) return true;
    m_nLastError = ROM_ERR_TOOL_CREATE;
    return false;
}

// Commits both files without syncing them itself; syncFiles is the way that gets the data to disk
// first.
void FirmwareUpgrade::closeFiles() {
    settleSyncs();
    if (m_pRomFile) m_pRomFile->CommitUnsynced();
    if (m_pToolFile) m_pToolFile->CommitUnsynced();
    m_pRomFile.reset();
    m_pToolFile.reset();
}

// The chain stops at the first failing step, but the files are closed either way. A second call
// therefore finds no files and returns false.
bool FirmwareUpgrade::syncFiles() {
    // On disk before the tool reads them: a power cut must not leave it half a ROM. Both
    // files first, then both renames, so one directory sync takes them where they share it.
    const bool syncedBehind = settleSyncs();
    const bool synced = syncedBehind && m_pRomFile && m_pToolFile && m_pRomFile->Sync() && m_pToolFile->Sync() &&
                        m_pToolFile->CommitUnsynced() && m_pRomFile->CommitUnsynced() &&
                        fsSyncParent(m_strRomPath.c_str()) &&
                        (parentOf(m_strRomPath) == parentOf(m_strToolPath) || fsSyncParent(m_strToolPath.c_str()));
    closeFiles();
    return synced;
}

// Lets go of the open replacements and then removes by path, so files committed earlier go as
// well.
void FirmwareUpgrade::removeFiles() {
    settleSyncs();
    m_pRomFile.reset();
    m_pToolFile.reset();
    fsRemoveFile(m_strRomPath.c_str());
    fsRemoveFile(m_strToolPath.c_str());
}

// Needs at least one firmware block in the ROM file, both paths and a successful sync before it
// starts the tool. A missing precondition is reported as ROM_ERR_NOTHING, while the tool's own
// code is passed through noteError.
bool FirmwareUpgrade::installTool(bool wait, bool crcFlag, bool mFlag) {
    if (m_nBlockCount == 0) {
        m_nLastError = ROM_ERR_NOTHING;
        ZLOG(LOG_LEVEL_ERROR, "none block need to install!\n\n");
        return false;
    }
    if (m_strToolPath.empty() || m_strRomPath.empty()) {
        m_nLastError = ROM_ERR_NOTHING;
        ZLOG(LOG_LEVEL_ERROR, "invalid tool or rom,%s,%s\n\n", m_strToolPath.c_str(), m_strRomPath.c_str());
        return false;
    }
    if (!syncFiles()) {
        m_nLastError = ROM_ERR_NOTHING;
        ZLOG(LOG_LEVEL_ERROR, "failed to sync tool or rom,%m\n\n");
        return false;
    }
    return noteError(romRunTool(m_strToolPath, m_strRomPath, wait, crcFlag, mFlag, m_nToolTimeoutMs));
}

// ------------------------------------------------------------------ romFileStream

romFileStream::romFileStream(std::string path, int headerCapacity, int dataCapacity, bool toolOnly)
    : FirmwareUpgrade(headerCapacity, dataCapacity, toolOnly), m_strPath(std::move(path)) {}

romFileStream::~romFileStream() = default;

bool romFileStream::Open() {
    // A second Open starts again at the beginning of the file. The buffering mode has to be set
    // before the first read of the new handle.
    m_file.Close();
    if (!m_file.Open(m_strPath.c_str(), "rb")) return false;
    // Reads of the data buffer's size go straight from the file into it: a stdio buffer
    // would only add a copy and split each read in two.
    std::setvbuf(m_file.Handle(), nullptr, _IONBF, 0);
    return true;
}

// Gives 0 at the end of the file, on an error and when nothing is open; readFull takes each of
// these as the end of the stream.
int romFileStream::Read(char* buffer, int size) {
    if (!buffer || size <= 0 || !m_file.IsFileOpened()) return 0;
    return static_cast<int>(m_file.Read(buffer, 1, static_cast<size_t>(size)));
}

bool romFileStream::Close() { return m_file.Close(); }

// An offset that cannot be reached is not a failure: the file is rewound and 0 returned, so
// streamFrom starts over. Only a file that does not open gives -1.
long long romFileStream::OpenAt(long long offset) {
    if (!Open()) return -1;
    if (offset <= 0 || ::fseeko(m_file.Handle(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        std::rewind(m_file.Handle());
        return 0;
    }
    return offset;
}
