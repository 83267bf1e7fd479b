#include "firmware/romBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "firmware/firmwareUpgrade.h"

using namespace romLayout;

namespace {

constexpr size_t kPiece = 1 << 20;

struct hostCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using hostFile = std::unique_ptr<FILE, hostCloser>;

uint32_t align4(size_t n) { return static_cast<uint32_t>((n + 3) & ~static_cast<size_t>(3)); }

// The data of a block, piece by piece, into an aligned buffer.
class blockData {
public:
    explicit blockData(const romBlockPlan& plan) : m_plan(plan), m_buffer((kPiece + 3) / 4) {
        if (!plan.file.empty()) m_file.reset(std::fopen(plan.file.c_str(), "rb"));
    }
    bool ok() const { return m_plan.file.empty() || m_file != nullptr; }
    // Next piece; 0 at the end.
    size_t next(const unsigned char*& piece) {
        unsigned char* out = reinterpret_cast<unsigned char*>(m_buffer.data());
        size_t n = 0;
        if (m_file) {
            n = std::fread(out, 1, kPiece, m_file.get());
        } else if (!m_plan.data.empty()) {
            n = std::min(kPiece, m_plan.data.size() - static_cast<size_t>(m_nAt));
            std::memcpy(out, m_plan.data.data() + m_nAt, n);
        } else {
            n = static_cast<size_t>(std::min<uint64_t>(kPiece, m_plan.patternSize - m_nAt));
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

void putText(std::vector<unsigned char>& header, size_t at, const std::string& text, size_t width) {
    std::memcpy(header.data() + at, text.data(), std::min(text.size(), width));
}

void sealHeader(std::vector<unsigned char>& header) {
    // Word storage keeps the CRC's alignment rule.
    std::vector<uint32_t> words((header.size() + 3) / 4);
    std::memcpy(words.data(), header.data(), header.size());
    put32(header.data() + kRomCrcAt, headerCrc(reinterpret_cast<unsigned char*>(words.data()), header.size(), kRomCrcAt));
}

std::vector<unsigned char> blockHeaderBytes(const romBlockPlan& plan, uint64_t dataSize, uint32_t value) {
    size_t size = plan.headerSize ? plan.headerSize : align4(kBlkModuleVersionAt + plan.version.size() + 1);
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
    if (romLength > 0xFFFFFFFFull) {
        error = "the blocks add up to more than 4 GiB";
        return false;
    }
    std::vector<unsigned char> rom = romHeaderBytes(plan, romLength);
    if (!sink(rom.data(), rom.size())) return false;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        if (!sink(headers[i].data(), headers[i].size())) return false;
        blockData data(plan.blocks[i]);
        const unsigned char* piece = nullptr;
        for (size_t n; (n = data.next(piece)) > 0;)
            if (!sink(piece, n)) return false;
    }
    return true;
}

bool field(const std::string& word, const char* key, std::string& value) {
    size_t length = std::strlen(key);
    if (word.compare(0, length, key) != 0 || word.size() <= length || word[length] != '=') return false;
    value = word.substr(length + 1);
    return true;
}

bool parseBlock(std::istringstream& words, const std::string& baseDir, romBlockPlan& block, std::string& error) {
    block.verifyKind = kVerifyCrc;
    for (std::string word, value; words >> word;) {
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
    if (block.module.size() > kNameWidth) {
        error = "module name longer than 16 characters: " + block.module;
        return false;
    }
    return true;
}

}  // namespace

bool writeRomImage(const romImagePlan& plan, const std::string& hostPath, std::string& error) {
    hostFile out(std::fopen(hostPath.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + hostPath;
        return false;
    }
    auto sink = [&](const unsigned char* data, size_t size) {
        if (std::fwrite(data, 1, size, out.get()) == size) return true;
        error = "cannot write " + hostPath;
        return false;
    };
    if (!emitImage(plan, sink, error)) return false;
    if (std::fclose(out.release()) != 0) {
        error = "cannot write " + hostPath;
        return false;
    }
    return true;
}

std::string romImageBytes(const romImagePlan& plan) {
    std::string bytes;
    std::string error;
    emitImage(plan, [&](const unsigned char* data, size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }, error);
    return bytes;
}

bool parseRomDescription(const std::string& text, const std::string& baseDir, romImagePlan& out, std::string& error) {
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        std::string value;
        std::string reason;
        if (key == "block") {
            romBlockPlan block;
            if (parseBlock(words, baseDir, block, reason)) out.blocks.push_back(block);
        } else if (!(words >> value)) {
            reason = "missing value of " + key;
        } else if (key == "device_id") {
            out.deviceId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "flags") {
            out.flags = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "name" || key == "oem") {
            if (value.size() > kNameWidth) reason = key + " longer than 16 characters";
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
