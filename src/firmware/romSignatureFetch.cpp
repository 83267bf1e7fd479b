#include "firmware/romSignatureFetch.h"

#include "fileStream.h"
#include "firmware/romSignature.h"
#include "platform/files.h"
#include "platform/transfer.h"

namespace {

constexpr const char* kSignatureFile = "/tmp/firmware.sig";

}  // namespace

std::string romSignatureUrl(const std::string& imageUrl) {
    netUrl url = parseUrl(imageUrl);
    if (!isValidUrl(url)) return "";
    url.path += ".sig";
    return composeUrl(url);
}

bool romFetchSignature(const std::string& imageUrl, std::string& signature, std::string& error) {
    signature.clear();
    error = "missing or larger than " + std::to_string(kRomSignatureMax) + " bytes";
    const netUrl url = parseUrl(romSignatureUrl(imageUrl));
    if (!isValidUrl(url)) return false;
    // A whole-file transfer, cut off on the wire past the bound: a stream's open would
    // already take more, and a file of one TFTP block ends inside it.
    ns_net::fileDownload download;
    bool fetched = false;
    {
        dlSizeLimit limit(static_cast<long long>(kRomSignatureMax));
        fetched = download.downloadFile(url, kSignatureFile);
    }
    fetched = fetched && fsReadFile(kSignatureFile, signature, kRomSignatureMax + 1);
    fsRemoveFile(kSignatureFile);
    if (!fetched || signature.empty() || signature.size() > kRomSignatureMax) {
        signature.clear();
        return false;
    }
    error.clear();
    return true;
}
