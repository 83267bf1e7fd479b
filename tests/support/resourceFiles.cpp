#include "resourceFiles.h"

#include "process.h"

namespace {

// argv: output path, then kind letter, name and data for each member.
const char* const kScript = R"PY(
import io, sys, tarfile
out, rest = sys.argv[1], sys.argv[2:]
with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
    for i in range(0, len(rest), 3):
        kind, name, data = rest[i], rest[i + 1], rest[i + 2]
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        if kind == "d":
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        elif kind in "lh":
            info.type = tarfile.SYMTYPE if kind == "l" else tarfile.LNKTYPE
            info.linkname = data
            tar.addfile(info)
        else:
            body = open(data, "rb").read() if kind == "c" else data.encode()
            info.size, info.mode = len(body), 0o644
            tar.addfile(info, io.BytesIO(body))
)PY";

}  // namespace

bool makeTarArchive(const std::string& hostPath, const std::vector<tarMember>& members) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kScript, hostPath};
    static const char kKinds[] = {'f', 'd', 'l', 'h', 'c'};
    for (const tarMember& m : members) argv.insert(argv.end(), {std::string(1, kKinds[m.type]), m.name, m.data});
    return runProgram(argv) == 0;
}

bool makeWavFile(const std::string& hostPath, int frames, int seed, int rate) {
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
