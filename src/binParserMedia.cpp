// Media resources: images scaled to what the phone shows, ringtones within the model's
// room for them, and logos, which this phone does not take.
#include "binParser.h"

#include "log.h"
#include "platform/devactions.h"
#include "platform/files.h"
#include "sysutil.h"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// 5 MiB (5 * 1024 * 1024). The test against it is "greater than", so a picture of exactly this
// size still passes.
constexpr int64_t kMaxPictureBytes = 5242880;
// What the script is told the scaled file may take; the phone's own figure.
constexpr const char* kScaledLimit = "5242280";
constexpr const char* kScaleInput = "/tmp/zpr_image_aTesw";
constexpr const char* kScaleScript = "/phone/scripts/imageScale.sh";
constexpr const char* kScaleVerdict = "/tmp/imageScale.out";
constexpr int kPhotoSize = 126;

std::string fileName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text after the last '.' of the file's name; has is false without a '.'.
std::string extensionOf(const std::string& path, bool& has) {
    // Only the last path component is searched, so a dot in a directory name does not count:
    // "/data.d/ring" has no extension. "ring." does have one, but it is empty.
    std::string name = fileName(path);
    size_t dot = name.rfind('.');
    has = dot != std::string::npos;
    return has ? name.substr(dot + 1) : std::string();
}

bool equalsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    // Stops at the end of the shorter text; the strings are equal only if both end there, so "pn"
    // does not match "png".
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return i == a.size() && !b[i];
}

std::string firstWord(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) return std::string();
    size_t end = text.find_first_of(" \t\r\n\v\f", start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Caps the word at 49 characters; blank text has already returned an empty string.
    return word.substr(0, 49);
}

bool modelIsOneOf(const std::string& model, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (model == name) return true;
    return false;
}

struct ringLimits {
    bool countDirectory;  // the ringtone directory shares the limit
    int64_t limit;
    int64_t reserve;      // kept free on the file system of "/data/"
};

// The four named models get 100 KiB for the whole ringtone directory and keep 5 KiB free. Any
// other name, unknown ones included, gets 8 MiB for each file and keeps 2496 KiB free.
ringLimits ringLimitsOf(const std::string& model) {
    if (modelIsOneOf(model, {"Beech", "Poplar", "Juniper", "Hemlock"})) return {true, 102400, 5120};
    return {false, 8388608, 2555904};
}

}  // namespace

bool autoImageParser::Check() {
    if (!CheckSpace()) return false;
    bool has = false;
    std::string ext = extensionOf(m_strSourcePath, has);
    // A name without a dot passes, as the type is judged by the name alone; "photo." is refused
    // because its extension is empty.
    return !has || equalsNoCase(ext, "png") || equalsNoCase(ext, "bmp") || equalsNoCase(ext, "jpg");
}

// Moves the source away before scaling, so once the rename succeeds a file is at the source path
// again only if something writes one there.
bool autoImageParser::scaleImage(int width, int height) {
    const std::string& source = m_strSourcePath;
    if (sysGetFileSize(source.c_str()) > kMaxPictureBytes) {
        ZLOG(LOG_LEVEL_ERROR, "Picture too large\n");
        return false;
    }
    // A verdict left by an earlier image must not speak for this one.
    fsRemoveFile(kScaleVerdict);
    if (!fsRename(source.c_str(), kScaleInput)) {
        ZLOG(LOG_LEVEL_ERROR, "rename the image error\n");
        return false;
    }
    // The file name came with the download: it stays one argument of its own.
    std::vector<std::string> argv = {kScaleScript, kScaleInput, std::to_string(width), std::to_string(height),
                                     source, kScaledLimit};
    // This joined text is only for the log; the program is started from argv.
    std::string line;
    for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
    ZLOG(LOG_LEVEL_INFO, "%s\n", line.c_str());
    // The result is taken from the verdict file and not from this call, so the program must have
    // finished before the code goes on.
    devActions().runProgram(argv, deviceActions::RUN_WAIT, {"/tmp", source.substr(0, source.rfind('/'))});
    // The input must still be there to be removed: if it is gone, the scaling counts as failed
    // whatever the verdict says.
    if (!fsRemoveFile(kScaleInput)) {
        ZLOG(LOG_LEVEL_ERROR, "remove the temp file error\n");
        return false;
    }
    std::string verdict;
    fsReadFile(kScaleVerdict, verdict, 4096);
    // The first word must be exactly "1": "1\n" passes, while "10" or an empty text fails.
    if (firstWord(verdict) == "1") return true;
    ZLOG(LOG_LEVEL_ERROR, "Adjust image scale fail\n");
    return false;
}

// The size is fixed at construction, for Check() to use later; a model not named below keeps
// 800x480.
autoWallpaper::autoWallpaper() : m_nWidth(800), m_nHeight(480) {
    std::string model = sysGetDeviceName();
    if (modelIsOneOf(model, {"Walnut", "Yew", "Aspen"})) {
        m_nWidth = 480;
        m_nHeight = 272;
    } else if (model == "Pine") {
        m_nWidth = 400;
        m_nHeight = 240;
    }
}

// The order matters: scaleImage() moves the download, so it may run only after the space and
// extension checks have passed.
bool autoWallpaper::Check() { return autoImageParser::Check() && scaleImage(m_nWidth, m_nHeight); }

autoContactPhoto::autoContactPhoto() : m_nWidth(kPhotoSize), m_nHeight(kPhotoSize) {}

bool autoContactPhoto::Check() { return autoImageParser::Check() && scaleImage(m_nWidth, m_nHeight); }

bool autoRingParser::Check() {
    int64_t size = sysGetFileSize(m_strSourcePath.c_str());
    size_t slash = m_strTargetPath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : m_strTargetPath.substr(0, slash);
    ringLimits limits = ringLimitsOf(sysGetDeviceName());
    // With a shared limit of 102400, a 40000-byte ringtone fits beside 62399 bytes already there
    // (40000 + 1 + 62399); one byte more is refused.
    int64_t total = limits.countDirectory ? size + 1 + sysGetDirSize(dir.c_str()) : size;
    int64_t free = sysGetFreeSpace("/data/");
    // The subtraction is signed: with less free than the reserve it goes negative and even an
    // empty file is refused. With 3000000 bytes free and a reserve of 2555904, up to 444096 bytes
    // fit.
    if (total > limits.limit || size > free - limits.reserve) {
        ZLOG(LOG_LEVEL_ERROR, "No space left!\n");
        return false;
    }
    bool has = false;
    std::string ext = extensionOf(m_strSourcePath, has);
    if (!has) {
        ZLOG(LOG_LEVEL_ERROR, "Ringtone file type err\n");
        return false;
    }
    // Unlike the image check this one minds the case: "Wav" is refused.
    if (ext != "wav" && ext != "WAV") {
        ZLOG(LOG_LEVEL_ERROR, "Ringtone type isn't wav\n");
        return false;
    }
    return true;
}

bool autoLogoParser::Check() {
    ZLOG(LOG_LEVEL_ERROR, "Device upgrade LOGO file not support\n");
    return false;
}
