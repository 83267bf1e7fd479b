#pragma once
#include <string>

#include "fileStream.h"
#include "firmware/firmwareUpgrade.h"
#include "firmware/romSignature.h"

// Turns the URL of a ROM image into an installed firmware: the header is fetched and
// checked first, then the GUI is asked and the phone stopped, then the image streams
// through the verifier and the tool it carries runs on the ROM file.
class romInstaller : public ns_net::fileDownload {
public:
    romInstaller() = default;
    virtual ~romInstaller();

    bool Open() override;
    int Read(char* buffer, int size) override;
    bool Close() override;

    // SetUrl, Prepare and, when both succeed, Finish; true when SetUrl and Prepare did.
    virtual bool Run(const char* url);
    virtual bool SetUrl(const char* url);
    virtual bool Prepare();
    virtual bool Finish();
};

class ux9_romInstaller : public romInstaller, public FirmwareUpgrade {
public:
    ux9_romInstaller();
    ~ux9_romInstaller() override;

    // One stream for both bases: the verifier reads the installer's transfer.
    bool Open() override;
    int Read(char* buffer, int size) override;
    bool Close() override;
    // A resumed transfer when the server goes on at offset for the image it first sent.
    long long OpenAt(long long offset) override;

    bool SetUrl(const char* url) override;
    bool Prepare() override;
    bool Finish() override;
    virtual bool Install();

    // True when the installer tool could not run or ended abnormally.
    bool toolFailed() const { return m_bToolFailed; }

private:
    bool fetchAndCheckHead();
    bool headAccepted();
    bool triedBefore();
    void rememberImage();
    // With a firmware key installed: the key and the image's signature, before the GUI is
    // asked; the digest then follows the stream.
    bool prepareSignature();
    bool signatureAccepted();
    bool askConsent();
    void stopForUpgrade();
    // Opens the stream where the verified blocks end (fresh: at 0, the files of an earlier
    // attempt removed) and the output files; the offset the stream starts at, -1 on failure.
    long long openAttempt(bool fresh);
    // FTP sends no validators: the image goes on only while its header is the one checked.
    bool headUnchanged();
    int prefetchHead(char* head);
    void closeStream();

    bool m_bToolFailed = false;
    bool m_bImageRemembered = false;
    bool m_bHeadReady = false;  // the open stream stands at its first block
    unsigned m_nHeadFlags = 0;
    std::string m_strHeadVersion;
    std::string m_strHeadDigest;  // of the prefetched bytes: tells one image from another
    dlValidators m_validators;    // of the answer the stream started from 0 with
    uniqueFd m_toolLock;          // held, and passed on to the tool, while we install
    std::unique_ptr<romSignatureKey> m_pFirmwareKey;  // null: the image is unsigned
    std::string m_strSignature;
    std::unique_ptr<romImageDigest> m_pDigest;
};

// The downgrade rule: may an image of imageVersion (header flags given) replace the
// installed version? Downgrade is the setting of the same name.
bool romVersionAllowed(const std::string& imageVersion, unsigned flags, int downgrade,
                       const std::string& installedVersion);
