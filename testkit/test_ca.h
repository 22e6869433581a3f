#pragma once

#include "protocol/trust.h"

#include <memory>
#include <string>
#include <vector>

namespace qbr::testkit {

// A throw-away certificate authority for TLS tests, made fresh with OpenSSL when constructed: a CA
// certificate and one server leaf for 127.0.0.1 and localhost signed by it, written as PEM files
// into a private temporary folder that the destructor removes. Two TestCA objects are unrelated
// authorities, so a second one is what a "certificate from another CA" test needs.
//
// Serve TLS with the leaf:  httplib::SSLServer server(ca.certPath().c_str(), ca.keyPath().c_str());
// Trust it in the engine:   caPath() as the CA file, or anchors() as the session's anchors.
//
// Not thread-safe while issuing; the paths are fixed after construction and may be read anywhere.
class TestCA {
public:
    struct Leaf {
        std::string certPath;  // the leaf certificate, PEM
        std::string keyPath;   // its private key, PEM (unencrypted)
    };

    explicit TestCA(const std::string& commonName = "QBR Test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::string& dir() const { return dir_; }
    // The CA certificate alone, PEM: what a driver's CA file holds.
    const std::string& caPath() const { return caPath_; }
    // The server leaf for 127.0.0.1 and localhost, valid from an hour ago until a day from now.
    const std::string& certPath() const { return leaf_.certPath; }
    const std::string& keyPath() const { return leaf_.keyPath; }
    // The CA certificate as the engine's trust anchors.
    std::vector<Certificate> anchors() const;

    // Another leaf signed by this CA, for tests of host names and validity periods. hosts are IP
    // addresses or DNS names for the subjectAltName; the period is in seconds relative to now.
    // The files are named after stem inside dir().
    Leaf issueLeaf(const std::string& stem, const std::vector<std::string>& hosts,
                   long validFromSeconds = -3600, long validUntilSeconds = 86400);

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string dir_;
    std::string caPath_;
    Leaf leaf_;
};

}  // namespace qbr::testkit
