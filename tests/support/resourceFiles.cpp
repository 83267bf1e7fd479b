/*
 * Builds tar archives and wav files on the host for tests. makeTarArchive sends each member
 * through fillEntry, which sets the type, mode and links and picks the bytes, and then writes
 * header and bytes in that order. A lone sparse member without gzip takes another path and is laid
 * out byte by byte. Wav files come from a short Python script run as a child.
 */
#include "resourceFiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <memory>

#include "process.h"
#include "testRoot.h"

namespace {

struct writerFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct entryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

bool writeAll(archive* out, const std::string& data) {
    return data.empty() || archive_write_data(out, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
}

// The bytes written after the header: a file's content, a sparse file's logical content.
bool fillEntry(archive_entry* entry, const tarMember& m, std::string& body) {
    // Indexed by tarMember::kind, so the order here must follow the enum; COPY, the fifth kind,
    // finds AE_IFREG.
    static const mode_t kTypes[] = {AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFREG, AE_IFREG, AE_IFCHR, AE_IFIFO, AE_IFREG};
    archive_entry_set_filetype(entry, kTypes[m.type]);
    archive_entry_set_perm(entry, m.mode ? m.mode : m.type == tarMember::DIR ? 0755 : 0644);
    if (m.type == tarMember::FILE) body = m.data;
    if (m.type == tarMember::COPY) body = readHostFile(m.data);
    if (m.type == tarMember::SYMLINK) archive_entry_set_symlink(entry, m.data.c_str());
    if (m.type == tarMember::HARDLINK) archive_entry_set_hardlink(entry, m.data.c_str());
    if (m.type == tarMember::CHARDEV) {
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 1);
        archive_entry_set_perm(entry, 0666);
    }
    // The header carries the size, so it must be known before the body is written; links,
    // directories and devices have an empty body and get 0.
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    return true;
}

// Writes width - 1 zero-padded octal digits and leaves the field's last byte alone as its
// terminator: 0644 in width 8 becomes 0000644. The value must fit those digits.
void putOctal(std::string& block, size_t at, size_t width, int64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    block.replace(at, width - 1, text, width - 1);
}

// libarchive writes no sparse map, so a sparse member is written by hand: one GNU 'S'
// header whose map holds the last byte only, that byte, and the end blocks.
bool writeSparseArchive(const std::string& hostPath, const tarMember& m) {
    std::string header(512, '\0');
    // The name must fit in the 100 bytes before the mode field.
    header.replace(0, m.name.size(), m.name);
    putOctal(header, 100, 8, m.mode ? m.mode : 0644);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    // The size field counts the bytes stored, one here; the file's full size goes in at 483.
    putOctal(header, 124, 12, 1);
    putOctal(header, 136, 12, 1700000000);
    header[156] = 'S';
    header.replace(257, 8, "ustar  \0", 8);
    // For a size of 1000000 the map says one byte at offset 999999, so the size must be at least
    // 1.
    putOctal(header, 386, 12, m.size - 1);
    putOctal(header, 398, 12, 1);
    putOctal(header, 483, 12, m.size);
    // The checksum is taken with its own field full of spaces and after the other fields are set;
    // a later change to them would break the sum.
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(&header[148], 8, "%06o", sum);
    header[155] = ' ';
    std::string data(512, '\0');
    data[0] = 'x';
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(hostPath.c_str(), "wb"), &std::fclose);
    const std::string whole = header + data + std::string(1024, '\0');
    return out && std::fwrite(whole.data(), 1, whole.size(), out.get()) == whole.size();
}

}  // namespace

bool makeTarArchive(const std::string& hostPath, const std::vector<tarMember>& members, bool gzip) {
    if (members.size() == 1 && members[0].type == tarMember::SPARSE && !gzip)
        return writeSparseArchive(hostPath, members[0]);
    std::unique_ptr<archive, writerFree> out(archive_write_new());
    if (!out || archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK) return false;
    if (gzip && (archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
                 archive_write_set_filter_option(out.get(), "gzip", "compression-level", "1") != ARCHIVE_OK))
        return false;
    if (archive_write_open_filename(out.get(), hostPath.c_str()) != ARCHIVE_OK) return false;
    for (const tarMember& m : members) {
        std::unique_ptr<archive_entry, entryFree> entry(archive_entry_new());
        std::string body;
        archive_entry_set_pathname(entry.get(), m.name.c_str());
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        if (!fillEntry(entry.get(), m, body) || archive_write_header(out.get(), entry.get()) != ARCHIVE_OK ||
            !writeAll(out.get(), body))
            return false;
    }
    // Closing writes what is still buffered, so a late write error shows here; the deleter would
    // drop it.
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

bool makeWavFile(const std::string& hostPath, int frames, int seed, int rate) {
    // The tone is 200 + 40 * seed Hz: seed 1 gives 240, seed 2 gives 280.
    static const char* const kWav = R"PY(
import math, struct, sys, wave
out, frames, seed, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with wave.open(out, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * (200 + 40 * seed) * i / rate)))
                           for i in range(frames)))
)PY";
    return runProgram({"/usr/bin/python3", "-c", kWav, hostPath, std::to_string(frames), std::to_string(seed),
                       std::to_string(rate)}) == 0;
}
