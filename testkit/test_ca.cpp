/*
 * Builds a self-signed P-256 authority and server leaves signed by it, and writes them as PEM
 * files into a folder of its own. The constructor makes the folder, then the CA's key and
 * certificate, and last the default leaf through issueLeaf(), which needs all of these.
 * makeCertificate() returns an unsigned certificate; the caller adds what is still lacking and
 * signs it last, because the signature covers the extensions too.
 */
#include "test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qbr::testkit {
namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest entry of this thread's OpenSSL error queue and removes it from there.
[[noreturn]] void fail(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("TestCA: " + what + ": " + text);
}

// P-256 keys are made in microseconds, so every test may have its own authority.
PKeyPtr makeKey() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("key generation");
    return key;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// as critical. The context carries both certificates because "hash" is computed from the subject's
// key and "keyid" is taken from the issuer.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension " + value);
    // X509_add_ext() stores a copy, so ext is freed here whether or not adding worked; -1 appends
    // it.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) fail("adding extension " + value);
}

// Unsigned; issuer is null for the self-signed authority itself.
X509Ptr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, long validFrom,
                        long validUntil) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    X509_set_version(cert.get(), X509_VERSION_3);

    // Random serials keep the leaves of one authority apart without a counter.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);

    // Offsets are seconds from now: -3600 and 86400 span an hour ago to a day ahead, while an end
    // of -60 makes a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validUntil);
    // Has to precede the extensions, since the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("QBR tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Must equal the signer's subject for a client to build the chain. The authority takes its own
    // name, which therefore has to be complete by now.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

    X509* signer = issuer ? issuer : cert.get();
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // A leaf may identify a server but not sign certificates; the authority is the reverse.
    if (issuer) {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    // X509_sign() returns the signature's length, and 0 on failure.
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing");
}

bool isIPAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address; IPv4 needs four.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

template <typename Write>
void writeFile(const std::string& path, Write write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::system_error(errno, std::generic_category(), "TestCA: cannot write " + path);
    const bool written = write(file);
    // Closed before the result is looked at, so a failed write does not leak the file.
    std::fclose(file);
    if (!written) fail("writing " + path);
}

void writeCertificate(const std::string& path, X509* cert) {
    writeFile(path, [cert](FILE* file) { return PEM_write_X509(file, cert) == 1; });
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    writeFile(path, [key](FILE* file) {
        // No cipher and no passphrase, so the key is stored unencrypted.
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

}  // namespace

// Defined here so that the header names no OpenSSL type. The destructor must stay below it, as
// unique_ptr needs the complete type to delete it.
struct TestCA::Keys {
    PKeyPtr key;
    X509Ptr cert;
};

TestCA::TestCA(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
    std::string folder = (std::filesystem::temp_directory_path() / "qbr-ca-XXXXXX").string();
    // Fills in the X's of folder itself and makes the folder accessible to its owner only.
    if (!mkdtemp(folder.data())) {
        throw std::system_error(errno, std::generic_category(), "TestCA: mkdtemp");
    }
    dir_ = folder;
    caPath_ = dir_ + "/ca.pem";

    keys_->key = makeKey();
    keys_->cert = makeCertificate(commonName, keys_->key.get(), nullptr, -3600, 86400);
    sign(keys_->cert.get(), keys_->key.get());
    writeCertificate(caPath_, keys_->cert.get());

    leaf_ = issueLeaf("server", {"127.0.0.1", "localhost"});
}

TestCA::~TestCA() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<Certificate> TestCA::anchors() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509() allocates the buffer, which is freed below once the bytes
    // have been copied.
    const int length = i2d_X509(keys_->cert.get(), &der);
    if (length <= 0) fail("encoding the CA certificate");
    Certificate anchor{std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length))};
    OPENSSL_free(der);
    return {anchor};
}

// The first host doubles as the common name; without hosts, stem does, and no subjectAltName is
// added. Using a stem again overwrites its files, "server" being the default leaf's.
TestCA::Leaf TestCA::issueLeaf(const std::string& stem, const std::vector<std::string>& hosts,
                               long validFromSeconds, long validUntilSeconds) {
    PKeyPtr key = makeKey();
    const std::string commonName = hosts.empty() ? stem : hosts.front();
    X509Ptr cert = makeCertificate(commonName, key.get(), keys_->cert.get(), validFromSeconds,
                                   validUntilSeconds);
    std::string altNames;
    for (const auto& host : hosts) {
        if (!altNames.empty()) altNames += ",";
        altNames += (isIPAddress(host) ? "IP:" : "DNS:") + host;
    }
    if (!altNames.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, altNames);
    sign(cert.get(), keys_->key.get());

    // Only the paths are returned; the key and certificate objects go at the end of this call,
    // while the files last as long as the TestCA.
    Leaf leaf{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    writeCertificate(leaf.certPath, cert.get());
    writeKey(leaf.keyPath, key.get());
    return leaf;
}

}  // namespace qbr::testkit
