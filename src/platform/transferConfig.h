#pragma once
#include <string>

// The transfer library's current options, shared by its transfer and certificate halves,
// and readable for status output and tests.
struct dlConfigSnapshot {
    std::string userAgent;
    std::string trustDir = "/config/certs/";
    std::string serverCert = "/config/certs/server/WebServer.pem";
    std::string trustDirInUse;     // empty: libcurl's own trust store
    std::string serverCertInUse;   // empty: no client certificate
    int sslMethod = 0;
    int trustCerts = 1;
    int redirectLimit = 5;
    long long maxSize = 0;         // 0: no limit
    int timeout = 5;               // seconds of connecting or of a stalled transfer
    int lowSpeedLimit = 1024;      // bytes per second, averaged over lowSpeedTime
    int lowSpeedTime = 30;         // seconds; 0 turns the low-speed test off
    int maxTime = 0;               // seconds of a whole-file transfer; 0: from maxSize
    int ipv6 = 1;
    int cnValidation = 1;
    int logLevel = 3;
    unsigned char block128[128] = {};
};

// A consistent copy of the options (they may change between transfers).
dlConfigSnapshot dlCurrentConfig();

// True when the file (a real path) holds a certificate and its private key, so it can
// serve as the phone's client certificate.
bool dlUsableClientCert(const std::string& hostPath);

// True when the file (a phone path) holds at least one certificate, PEM or DER: what the
// installers would take.
bool dlHoldsCertificate(const char* file);
// True when the file (a phone path) holds what an 802.1X supplicant takes: a certificate
// (PEM or DER), a PEM private key (encrypted ones judged by their form) or a PKCS#12
// bundle.
bool dlHoldsCredential(const char* file);
