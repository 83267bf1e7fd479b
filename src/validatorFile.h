#pragma once
#include <string>

#include "fileStream.h"

// What an installed file remembers of the answer it came from, so that the next run may
// ask the server whether it changed (If-None-Match / If-Modified-Since) instead of
// fetching it again. The record names the URL and the digest of the install it belongs
// to, and is used only while both still hold: one left beside an install that was cut,
// replaced or undone, or for another URL, is never sent.
struct validatorRecord {
    std::string strUrl;  // validatorUrlKey of the URL
    std::string strMd5;  // the digest record of the install
    dlValidators validators;
};

// The record file kept beside a digest record or side file.
std::string validatorFileOf(const std::string& digestFile);
// The URL as a record names it: composed without the password, which stays off the disk.
std::string validatorUrlKey(const netUrl& url);
bool hasValidators(const dlValidators& v);
// False when the file is missing, too large or not of the record's form.
bool readValidatorFile(const std::string& path, validatorRecord& out);
// The file's text; empty when there is nothing worth keeping (no validator) or a field
// does not fit one line of the bounded file.
std::string validatorFileText(const validatorRecord& record);
// Puts text at path unless it is there already; empty text removes the record.
void keepValidatorFile(const std::string& path, const std::string& text);
// The validators of the record at path when it names urlKey and md5 (a digest of 32
// hexadecimal digits); none otherwise.
dlValidators validatorsFor(const std::string& path, const std::string& urlKey, const std::string& md5);

// downloadFile under a conditional request with `asked` (none: a plain download); the
// answer tells a 304, which leaves localPath untouched, and carries the new validators.
bool conditionalDownload(ns_net::fileDownload& stream, const netUrl& url, const char* localPath,
                         const dlValidators& asked, dlAnswer& answer);
// A 304 to validators that were sent: the installed file stands.
bool notModified(const dlValidators& asked, const dlAnswer& answer);
