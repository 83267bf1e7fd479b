/*
 * Turns an image plan, filled in by a caller or parsed from a text description, into the bytes of
 * a ROM image, and reads an image back into a text report. Building takes two passes over the
 * block data: the first finds each block's size and verify value, the second sends the headers and
 * data in order to a sink, which is a file or a string. Listing goes through the image once, front
 * to back, and stops at the first failure. Its steps share one count of bytes read, which gives
 * the block offsets and tells a cut header from one with a bad size.
 */
#include "firmware/romBuilder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "firmware/firmwareUpgrade.h"

using namespace romLayout;

namespace {

// Data passes through in pieces of 1 MiB, so a large block file is never held whole.
constexpr size_t kPiece = 1 << 20;
// The installer's header buffer: the phone reads this much first, and no ROM or block
// header larger than it ever passes.
constexpr size_t kPhoneHeadCapacity = 256;
// The longest text the phone's own description holds in a 16-byte field.
constexpr size_t kMatchableName = kNameWidth - 1;

// unique_ptr does not call its deleter for null, so a failed fopen never reaches fclose.
struct hostCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using hostFile = std::unique_ptr<FILE, hostCloser>;

// Rounds up to a multiple of 4: 45 becomes 48, and 48 stays 48.
uint32_t align4(size_t n) { return static_cast<uint32_t>((n + 3) & ~static_cast<size_t>(3)); }

// The data of a block, piece by piece, into an aligned buffer.
class blockData {
public:
    // Keeps a reference to the plan, which must outlive this object. The buffer is made of words
    // so that each piece starts aligned for crc32 and sum32.
    explicit blockData(const romBlockPlan& plan) : m_plan(plan), m_buffer((kPiece + 3) / 4) {
        if (!plan.file.empty()) m_file.reset(std::fopen(plan.file.c_str(), "rb"));
    }
    // False only when the plan names a file that did not open; blocks from memory or a pattern
    // have nothing to fail on.
    bool ok() const { return m_plan.file.empty() || m_file != nullptr; }
    // Next piece; 0 at the end.
    size_t next(const unsigned char*& piece) {
        // The source is chosen in a fixed order: an open file, else the plan's own bytes, else a
        // generated pattern. The piece lies in the shared buffer, so the next call overwrites it.
        unsigned char* out = reinterpret_cast<unsigned char*>(m_buffer.data());
        size_t n = 0;
        if (m_file) {
            n = std::fread(out, 1, kPiece, m_file.get());
        } else if (!m_plan.data.empty()) {
            n = std::min(kPiece, m_plan.data.size() - static_cast<size_t>(m_nAt));
            std::memcpy(out, m_plan.data.data() + m_nAt, n);
        } else {
            n = static_cast<size_t>(std::min<uint64_t>(kPiece, m_plan.patternSize - m_nAt));
            // Each byte depends only on its position in the block, so the measuring pass and the
            // writing pass generate the same data. The first three bytes are 0, 187 and 119.
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(((m_nAt + i) * 2654435761u) >> 13);
        }
        m_nAt += n;
        piece = out;
        return n;
    }

private:
    const romBlockPlan& m_plan;
    hostFile m_file;
    std::vector<uint32_t> m_buffer;
    uint64_t m_nAt = 0;
};

// Size and verify value of a block's data: one pass over it.
bool measure(const romBlockPlan& plan, uint64_t& size, uint32_t& value) {
    // The block header stands before the data yet holds its size and verify value, so both must be
    // known before the first byte goes out. For a block without verification the value stays 0.
    blockData data(plan);
    if (!data.ok()) return false;
    size = 0;
    value = 0;
    const unsigned char* piece = nullptr;
    for (size_t n; (n = data.next(piece)) > 0; size += n) {
        if (plan.verifyKind == kVerifyCrc) value = romLayout::crc32(value, piece, n);
        if (plan.verifyKind == kVerifySum) value = romLayout::sum32(value, piece, n);
    }
    return true;
}

// Cuts the text at width and writes no NUL; the terminator comes from the zeros the header was
// filled with, so callers that need one must leave room for it.
void putText(std::vector<unsigned char>& header, size_t at, const std::string& text, size_t width) {
    std::memcpy(header.data() + at, text.data(), std::min(text.size(), width));
}

// Must be the last step on a header: a field changed afterwards would no longer match the stored
// CRC.
void sealHeader(std::vector<unsigned char>& header) {
    // Word storage keeps the CRC's alignment rule.
    std::vector<uint32_t> words((header.size() + 3) / 4);
    std::memcpy(words.data(), header.data(), header.size());
    put32(header.data() + kRomCrcAt, headerCrc(reinterpret_cast<unsigned char*>(words.data()), header.size(), kRomCrcAt));
}

std::vector<unsigned char> blockHeaderBytes(const romBlockPlan& plan, uint64_t dataSize, uint32_t value) {
    // Without a given size the header is just long enough for the version and its NUL, rounded up
    // to whole words.
    size_t size = plan.headerSize ? plan.headerSize : align4(kBlkModuleVersionAt + plan.version.size() + 1);
    // A given headerSize goes into the size field as it stands, but the buffer is never shorter
    // than the fixed part, so the writes below stay in bounds even for a tiny size.
    std::vector<unsigned char> header(std::max(size, kBlkModuleVersionAt), 0);
    put32(header.data() + kBlkMagicAt, kBlockMagic);
    put32(header.data() + kBlkSizeAt, static_cast<uint32_t>(size));
    header[kBlkVerifyKindAt] = plan.verifyKind;
    put32(header.data() + kBlkVerifyLengthAt, static_cast<uint32_t>(dataSize));
    put32(header.data() + kBlkTotalAt, static_cast<uint32_t>(size + dataSize));
    const bool verified = plan.verifyKind == kVerifyCrc || plan.verifyKind == kVerifySum;
    put32(header.data() + kBlkVerifyValueAt, verified ? value : 0);
    put32(header.data() + kBlkTypeAt, plan.type);
    putText(header, kBlkModuleAt, plan.module, kNameWidth);
    // Only a header longer than its fixed part has room for a version; the last byte is kept for
    // the NUL, so a version too long for a given headerSize is cut.
    if (header.size() > kBlkModuleVersionAt)
        putText(header, kBlkModuleVersionAt, plan.version, header.size() - kBlkModuleVersionAt - 1);
    sealHeader(header);
    return header;
}

std::vector<unsigned char> romHeaderBytes(const romImagePlan& plan, uint64_t romLength) {
    size_t size = plan.headerSize ? plan.headerSize : align4(kRomVersionAt + plan.version.size() + 1);
    std::vector<unsigned char> header(std::max(size, kRomVersionAt), 0);
    put32(header.data() + kRomMagicAt, kRomMagic);
    put32(header.data() + kRomSizeAt, static_cast<uint32_t>(size));
    put32(header.data() + kRomFlagsAt, plan.flags);
    put32(header.data() + kRomLengthAt, static_cast<uint32_t>(romLength));
    put32(header.data() + kRomDeviceIdAt, plan.deviceId);
    putText(header, kRomDeviceNameAt, plan.name, kNameWidth);
    putText(header, kRomOemAt, plan.oem, kNameWidth);
    if (header.size() > kRomVersionAt) putText(header, kRomVersionAt, plan.version, header.size() - kRomVersionAt - 1);
    sealHeader(header);
    return header;
}

// Writes the image to sink(data, size); false with a reason.
template <class Sink>
bool emitImage(const romImagePlan& plan, Sink sink, std::string& error) {
    // The headers are kept from the first pass because the ROM header comes first in the image and
    // needs the length of all blocks together.
    std::vector<std::vector<unsigned char>> headers;
    uint64_t romLength = 0;
    for (const romBlockPlan& block : plan.blocks) {
        uint64_t size = 0;
        uint32_t value = 0;
        if (!measure(block, size, value)) {
            error = "cannot read " + block.file;
            return false;
        }
        headers.push_back(blockHeaderBytes(block, size, value));
        romLength += headers.back().size() + size;
    }
    // The length and total fields have 32 bits. The block headers above were already built with
    // narrowed values, but this check on the sum stops the build before any of them reaches the
    // sink.
    if (romLength > 0xFFFFFFFFull) {
        error = "the blocks add up to more than 4 GiB";
        return false;
    }
    std::vector<unsigned char> rom = romHeaderBytes(plan, romLength);
    if (!sink(rom.data(), rom.size())) return false;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        if (!sink(headers[i].data(), headers[i].size())) return false;
        // Reads the data a second time, so the source must still give the bytes that were
        // measured, or the header's size and verify value will not match.
        blockData data(plan.blocks[i]);
        const unsigned char* piece = nullptr;
        for (size_t n; (n = data.next(piece)) > 0;)
            if (!sink(piece, n)) return false;
    }
    return true;
}

// Splits "key=value" when the key matches exactly: for key "type", "type=2" gives "2", while
// "types=2" is refused because the character after the key is not '='. "type=" matches with an
// empty value.
bool field(const std::string& word, const char* key, std::string& value) {
    size_t length = std::strlen(key);
    if (word.compare(0, length, key) != 0 || word.size() <= length || word[length] != '=') return false;
    value = word.substr(length + 1);
    return true;
}

// Takes the rest of a block line. Fields are separated by white space, so a value cannot contain
// any; they may come in any order, and the last of a repeated field counts. Returns false with the
// reason in error.
bool parseBlock(std::istringstream& words, const std::string& baseDir, romBlockPlan& block, std::string& error) {
    // A block line that does not mention verify gets a CRC.
    block.verifyKind = kVerifyCrc;
    for (std::string word, value; words >> word;) {
        // Base 0 lets numbers be decimal, hex or octal: "16", "0x10" and "020" all give 16.
        if (field(word, "type", value)) block.type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        else if (field(word, "module", value)) block.module = value;
        else if (field(word, "version", value)) block.version = value;
        else if (field(word, "file", value)) block.file = !value.empty() && value[0] == '/' ? value : baseDir + "/" + value;
        else if (field(word, "size", value)) block.patternSize = std::strtoull(value.c_str(), nullptr, 0);
        else if (field(word, "verify", value)) {
            if (value == "crc") block.verifyKind = kVerifyCrc;
            else if (value == "sum") block.verifyKind = kVerifySum;
            else if (value == "none") block.verifyKind = 0;
            else {
                error = "verify is crc, sum or none: " + value;
                return false;
            }
        } else {
            error = "unknown block field: " + word;
            return false;
        }
    }
    if (block.module.size() > kMatchableName) {
        error = "module name longer than 15 characters: " + block.module;
        return false;
    }
    if (!isFirmwareBlock(block.type) && block.type != kBlockTool) {
        error = "invalid block type " + std::to_string(block.type);
        return false;
    }
    return true;
}


// One pass over an image, as the list shows it.
class romLister {
public:
    romLister(const romReadFn& read, std::string& report) : m_read(read), m_report(report) {}

    // The ROM header must come first, as it gives the end of the blocks. At the start of each
    // block, at equals m_nRead, which readBlock relies on to see how much of a header arrived.
    bool run() {
        romHeader rom;
        if (!readRomHeader(rom)) return false;
        bool ok = true;
        uint64_t at = rom.size;
        const uint64_t end = uint64_t{rom.size} + rom.romLength;
        for (int index = 0; ok && at < end; ++index) {
            const uint64_t before = m_nRead;
            ok = readBlock(index, at);
            at += m_nRead - before;
        }
        // Blocks that fall short keep the loop reading, so only a last block that runs past the
        // end gets here. With a ROM length of 100 and two blocks of 60, the report says they add
        // up to 120.
        if (ok && at != end) {
            line("blocks add up to %llu, the ROM length is %u\n", static_cast<unsigned long long>(at - rom.size),
                 rom.romLength);
            ok = false;
        }
        // A small image must have bytes after its blocks to fill the phone's first read. With 200
        // bytes read, 56 more are asked for; if none come, the report gives 200 as the image's
        // length.
        if (ok && m_nRead < kPhoneHeadCapacity && !readsUpTo(kPhoneHeadCapacity)) {
            line("image of %llu bytes: the phone reads %zu first\n", static_cast<unsigned long long>(m_nRead),
                 kPhoneHeadCapacity);
            ok = false;
        }
        return ok;
    }

private:
    // The reader may deliver less than asked, so this goes on until size bytes came. A count of 0
    // ends the stream, and one larger than the request is treated as a failure. Bytes of a failed
    // read are counted too, since the callers' messages depend on them.
    bool readExact(unsigned char* to, size_t size) {
        size_t got = 0;
        while (got < size) {
            const size_t n = m_read(to + got, size - got);
            if (n == 0 || n > size - got) break;
            got += n;
        }
        m_nRead += got;
        return got == size;
    }
    // Whether the image goes on to total bytes (what lies past the ROM length the phone reads too).
    bool readsUpTo(uint64_t total) {
        // Overwrites the header buffer, so it may run only after the last header was parsed. The
        // total must not be below m_nRead, or the subtraction would wrap.
        unsigned char* spare = head();
        return readExact(spare, static_cast<size_t>(total - m_nRead));
    }
    // The format is argument 2 for the attribute because the hidden this pointer is argument 1.
    // Text beyond 511 characters is cut.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        m_report += text;
    }
    unsigned char* head() { return reinterpret_cast<unsigned char*>(m_head.data()); }

    // The fixed part first: the size it gives is judged before anything more is read.
    bool readHeader(size_t fixed, size_t sizeAt, uint32_t& size) {
        if (!readExact(head(), fixed)) return false;
        size = get32(head() + sizeAt);
        // The upper bound keeps the rest of the header inside the buffer; the lower one keeps the
        // callers' size - fixed from wrapping. A refused size is still handed back for the
        // message.
        return size >= fixed && size <= kPhoneHeadCapacity;
    }

    bool readRomHeader(romHeader& rom) {
        uint32_t size = 0;
        if (!readHeader(kRomVersionAt, kRomSizeAt, size)) {
            // readHeader fails in two ways, and the byte count tells them apart: fewer bytes than
            // the fixed part means the image ended, otherwise the size was out of range.
            if (m_nRead < kRomVersionAt) line("truncated ROM header\n");
            else line("ROM header size %u: the phone takes %zu to %zu (error 28)\n", size, kRomVersionAt, kPhoneHeadCapacity);
            return false;
        }
        if (!readExact(head() + kRomVersionAt, size - kRomVersionAt)) {
            line("truncated ROM header\n");
            return false;
        }
        parseRomHeader(head(), size, rom);
        // The header is reported even when its magic or CRC is wrong, so the reader of the list
        // sees the fields; the listing then stops.
        const bool ok = rom.magic == kRomMagic && headerCrc(head(), size, kRomCrcAt) == rom.crc;
        line("ROM header: size %u (%s) flags 0x%x length %u device id %u name \"%s\" oem \"%s\" version \"%s\"\n",
             rom.size, verdict(ok), rom.flags, rom.romLength, rom.deviceId, rom.deviceName.c_str(), rom.oemName.c_str(),
             rom.version.c_str());
        return ok;
    }

    bool readBlock(int index, uint64_t at) {
        const unsigned long long where = at;
        uint32_t size = 0;
        if (!readHeader(kBlkModuleVersionAt, kBlkSizeAt, size)) {
            if (m_nRead - at < kBlkModuleVersionAt) line("block %d at %llu: truncated header\n", index, where);
            else line("block %d at %llu: header size %u, the phone takes %zu to %zu (error 34)\n", index, where, size,
                      kBlkModuleVersionAt, kPhoneHeadCapacity);
            return false;
        }
        if (!readExact(head() + kBlkModuleVersionAt, size - kBlkModuleVersionAt)) {
            line("block %d at %llu: truncated header\n", index, where);
            return false;
        }
        blockHeader block;
        parseBlockHeader(head(), size, block);
        const bool headerOk = block.magic == kBlockMagic && headerCrc(head(), size, kBlkCrcAt) == block.crc;
        const bool typeOk = isFirmwareBlock(block.type) || block.type == kBlockTool;
        line("block %d at %llu: type %u%s module \"%s\" version \"%s\" header %u (%s) total %u\n", index, where,
             block.type, isFirmwareBlock(block.type) ? " (firmware)" : block.type == kBlockTool ? " (tool)" : " (invalid)",
             block.moduleName.c_str(), block.moduleVersion.c_str(), block.size, verdict(headerOk), block.total);
        // With a wrong header the total cannot be relied on to find the next block, so nothing
        // after it is read.
        if (!headerOk) return false;
        // Without this check the data length, total minus size, would wrap to a huge unsigned
        // number.
        if (block.total < block.size) {
            line("  total smaller than the header\n");
            return false;
        }
        // The data is read and reported before an invalid type ends the listing, so the report
        // shows both results.
        if (!readBlockData(block) || !typeOk) return false;
        // The phone writes no firmware byte that nothing checked; it takes such a block only
        // where it drops it, as it has that module at that version already.
        const bool checked = block.verifyKind == kVerifyCrc || block.verifyKind == kVerifySum;
        // The whole data must be covered: a header of 48, a total of 1048 and a verify length of
        // 900 leave 100 bytes unchecked, which is refused. Tool blocks are not held to this.
        if (isFirmwareBlock(block.type) && (!checked || block.verifyLength < block.total - block.size)) {
            line("  unverified firmware: refused unless the phone has this module at this version\n");
            return false;
        }
        return true;
    }

    bool readBlockData(const blockHeader& block) {
        uint64_t left = block.total - block.size;
        uint64_t done = 0;
        uint32_t value = 0;
        // Sized to the data, so a short image costs no more than its bytes; left unfilled, as
        // a block that claims a megabyte but brings a few bytes would pay for the zeros.
        const size_t words = static_cast<size_t>(std::min<uint64_t>(left, kPiece) + 3) / 4;
        // The buffer only grows and is used again for later blocks. A block without data may leave
        // it null, which is fine as the loop below then does not run.
        if (words > m_nPieceWords) {
            m_piece.reset(new uint32_t[words]);
            m_nPieceWords = words;
        }
        unsigned char* bytes = reinterpret_cast<unsigned char*>(m_piece.get());
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
            const uint64_t before = m_nRead;
            const bool whole = readExact(bytes, want);
            const size_t n = static_cast<size_t>(m_nRead - before);
            // Only the first verifyLength bytes count. With a verify length of 1048600, the first
            // full piece gives 1048576 bytes, the second 24 and later ones 0.
            const size_t within = done < block.verifyLength ? static_cast<size_t>(std::min<uint64_t>(n, block.verifyLength - done)) : 0;
            if (block.verifyKind == kVerifyCrc) value = romLayout::crc32(value, bytes, within);
            if (block.verifyKind == kVerifySum) value = romLayout::sum32(value, bytes, within);
            done += n;
            left -= n;
            if (!whole) {
                line("  data: truncated after %llu bytes\n", static_cast<unsigned long long>(done));
                return false;
            }
        }
        const char* kind = block.verifyKind == kVerifyCrc ? "crc" : block.verifyKind == kVerifySum ? "sum" : "none";
        line("  data %llu bytes, verify %s over %u: 0x%08x (%s)\n", static_cast<unsigned long long>(done), kind,
             block.verifyLength, block.verifyValue, verdict(value == block.verifyValue));
        // Without a crc or sum the computed value stays 0, so such a block passes only if its
        // stored value is 0, which is what blockHeaderBytes writes.
        return value == block.verifyValue;
    }

    static const char* verdict(bool ok) { return ok ? "ok" : "WRONG"; }

    const romReadFn& m_read;
    std::string& m_report;
    std::vector<uint32_t> m_head = std::vector<uint32_t>(kPhoneHeadCapacity / 4 + 1, 0);
    std::unique_ptr<uint32_t[]> m_piece;
    size_t m_nPieceWords = 0;
    uint64_t m_nRead = 0;
};

}  // namespace

// The lister holds references to both arguments, which is enough as it lives only for this call.
// Text is appended to report, and what was read before a failure stays in it.
bool listRomImage(const romReadFn& read, std::string& report) { return romLister(read, report).run(); }

bool writeRomImage(const romImagePlan& plan, const std::string& hostPath, std::string& error) {
    hostFile out(std::fopen(hostPath.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + hostPath;
        return false;
    }
    // emitImage gives no reason when the sink fails, so the sink sets the error itself.
    auto sink = [&](const unsigned char* data, size_t size) {
        if (std::fwrite(data, 1, size, out.get()) == size) return true;
        error = "cannot write " + hostPath;
        return false;
    };
    if (!emitImage(plan, sink, error)) return false;
    // Buffered bytes may be written only at the close, so a full disk can show up here first.
    // release() hands the file over, so the deleter does not close it a second time.
    if (std::fclose(out.release()) != 0) {
        error = "cannot write " + hostPath;
        return false;
    }
    return true;
}

std::string romImageBytes(const romImagePlan& plan) {
    std::string bytes;
    std::string error;
    // This sink never fails, so emitImage can return false only before the first byte is sent: a
    // plan that cannot be built gives an empty string, and the reason is dropped.
    emitImage(plan, [&](const unsigned char* data, size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }, error);
    return bytes;
}

// Each line is a key with one value, or "block" with its fields. Blocks are added to those already
// in out, while a repeated single key replaces the earlier value. The first bad line ends the
// parse, and out keeps what was read up to then.
bool parseRomDescription(const std::string& text, const std::string& baseDir, romImagePlan& out, std::string& error) {
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream words(line);
        std::string key;
        // Skips blank lines and comments; they still count in number, so messages give the line as
        // an editor shows it.
        if (!(words >> key) || key[0] == '#') continue;
        std::string value;
        std::string reason;
        if (key == "block") {
            romBlockPlan block;
            // A block that fails is not added; the reason parseBlock left gets its line number
            // below.
            if (parseBlock(words, baseDir, block, reason)) out.blocks.push_back(block);
        } else if (!(words >> value)) {
            reason = "missing value of " + key;
        } else if (key == "device_id") {
            out.deviceId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "flags") {
            out.flags = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "name" || key == "oem") {
            // The phone keeps 15 characters and a NUL: a longer name never matches.
            if (value.size() > kMatchableName) reason = key + " longer than 15 characters";
            (key == "name" ? out.name : out.oem) = value;
        } else if (key == "version") {
            out.version = value;
        } else {
            reason = "unknown key " + key;
        }
        if (!reason.empty()) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    if (out.blocks.empty()) {
        error = "no block";
        return false;
    }
    return true;
}
