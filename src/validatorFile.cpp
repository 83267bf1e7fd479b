/*
 * Turns the URL, digest, ETag and Last-Modified of an install into a four-line text and back, and
 * runs downloads conditional on them. validatorFileText gives empty text for a record that breaks
 * the rules, and keepValidatorFile takes empty text as the order to delete. Reading applies the
 * same rules, since readValidatorFile passes what it parsed through validatorFileText again.
 */
#include "validatorFile.h"

#include <cctype>

#include "platform/files.h"

namespace {

// A record holds one URL and two header values; anything longer is not kept.
constexpr size_t kFieldMax = 1024;
// Four lines of at most 1024 bytes, each with its newline: 4100 bytes.
constexpr size_t kFileMax = 4 * (kFieldMax + 1);

// Control characters are refused because a newline inside a field would shift the lines after it.
bool fitsLine(const std::string& text) {
    if (text.size() > kFieldMax) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool isDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

}  // namespace

std::string validatorFileOf(const std::string& digestFile) {
    std::string base = digestFile;
    const std::string md5 = ".MD5";
    // "a.MD5" gives "a.VAL" and "a" also gives "a.VAL"; a bare ".MD5" has no stem and becomes
    // ".MD5.VAL".
    if (base.size() > md5.size() && base.compare(base.size() - md5.size(), md5.size(), md5) == 0)
        base.resize(base.size() - md5.size());
    return base + ".VAL";
}

std::string validatorUrlKey(const netUrl& url) {
    netUrl bare = url;
    bare.password.clear();
    return composeUrl(bare);
}

bool hasValidators(const dlValidators& v) { return !v.strEtag.empty() || !v.strLastModified.empty(); }

std::string validatorFileText(const validatorRecord& record) {
    const dlValidators& v = record.validators;
    if (!hasValidators(v) || record.strUrl.empty() || !isDigest(record.strMd5)) return std::string();
    for (const std::string* field : {&record.strUrl, &v.strEtag, &v.strLastModified})
        if (!fitsLine(*field)) return std::string();
    return record.strUrl + "\n" + record.strMd5 + "\n" + v.strEtag + "\n" + v.strLastModified + "\n";
}

bool readValidatorFile(const std::string& path, validatorRecord& out) {
    std::string text;
    if (!fsReadFile(path.c_str(), text, kFileMax + 1) || text.size() > kFileMax) return false;
    std::string* fields[] = {&out.strUrl, &out.strMd5, &out.validators.strEtag, &out.validators.strLastModified};
    size_t start = 0;
    for (std::string* field : fields) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;
        *field = text.substr(start, end - start);
        start = end + 1;
    }
    // Text after the fourth newline fails the read. On false, out may already hold some fields, so
    // callers must not use it.
    return start == text.size() && !validatorFileText(out).empty();
}

void keepValidatorFile(const std::string& path, const std::string& text) {
    if (text.empty()) {
        if (pathFileExist(path.c_str())) fsRemoveFile(path.c_str());
        return;
    }
    std::string old;
    // The limit of one byte more than text keeps a longer old file from passing as equal.
    if (!(fsReadFile(path.c_str(), old, text.size() + 1) && old == text)) fsWriteFileAtomic(path.c_str(), text);
}

dlValidators validatorsFor(const std::string& path, const std::string& urlKey, const std::string& md5) {
    validatorRecord record;
    if (!isDigest(md5) || !readValidatorFile(path, record)) return dlValidators();
    // The comparison is exact, so a digest in the other letter case gives no validators.
    if (record.strUrl != urlKey || record.strMd5 != md5) return dlValidators();
    return record.validators;
}

bool conditionalDownload(ns_net::fileDownload& stream, const netUrl& url, const char* localPath,
                         const dlValidators& asked, dlAnswer& answer) {
    const bool http = isHttpUrl(url);
    // ask must be built before downloadFile and live until it returns.
    dlConditional ask(http ? asked : dlValidators());
    bool stored = stream.downloadFile(url, localPath);
    // Only HTTP answers carry validators; a local copy starts no transfer to answer.
    answer = http ? dl_last_answer() : dlAnswer();
    return stored;
}

bool notModified(const dlValidators& asked, const dlAnswer& answer) {
    return hasValidators(asked) && answer.bNotModified;
}
