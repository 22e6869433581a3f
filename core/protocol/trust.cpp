/*
 * Loads certificates from a PEM file and writes them back as PEM. loadPEM takes in the whole file,
 * checks its encoding, then walks it line by line, gathering the text between a begin and an end
 * marker; decodeBase64 and isCertificate decide whether that block becomes an anchor. A block that
 * fails is dropped without an error of its own. toPEM rebuilds the text from the DER bytes alone.
 */
#include "protocol/trust.h"

#include "base/errors.h"
#include "base/py_json.h"
#include "base/text.h"
#include "base/utf8.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

namespace qbr {
namespace {

// Both markers are compared as line prefixes, so a longer label such as "CERTIFICATE REQUEST"
// opens a block too; its content is left to isCertificate.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE";
constexpr std::string_view kEnd = "-----END CERTIFICATE";


std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw osError(errno, path);
    std::string contents;
    char chunk[16384];
    for (;;) {
        // A read interrupted by a signal (EINTR) matches no branch below and is simply tried
        // again.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            contents.append(chunk, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close(), which may overwrite errno.
            const int number = errno;  // a directory fails here, with EISDIR
            ::close(fd);
            throw osError(number, path);
        }
    }
    ::close(fd);
    return contents;
}

bool isBase64Symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard Base64: whole groups of four, only the alphabet, "=" padding only at the very
// end. OpenSSL's block decoder trims whitespace around its input and counts padding as zero
// bytes, so the shape is checked here and the padding taken off its result.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        if (!isBase64Symbol(text[i])) return std::nullopt;
    }
    // Every four symbols give three bytes: 8 symbols ending in "==" decode to 6 bytes, and
    // dropping the 2 of padding leaves 4.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<size_t>(written) != bytes.size()) return std::nullopt;
    bytes.resize(bytes.size() - padding);  // EVP_DecodeBlock counts padding as zero bytes
    return bytes;
}

bool isCertificate(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves cursor past what it parsed; the comparison at the end depends on that, and
    // cursor still points into der once the certificate is freed.
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!cert) return false;
    X509_free(cert);
    // Bytes after the certificate mean the block was not one certificate.
    return cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

}  // namespace

std::vector<Certificate> loadPEM(const std::string& path) {
    const std::string contents = readWholeFile(path);
    if (!isValidUTF8(contents)) {
        throw PyError("UnicodeDecodeError", "'utf-8' codec can't decode " + PyJSON::pyRepr(path));
    }
    std::string_view text = contents;
    // A byte-order mark is an encoding detail, not part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    std::vector<Certificate> certificates;
    bool inside = false;
    std::string buffer;
    size_t start = 0;
    while (start < text.size()) {
        // CR and LF each end a line, so "AB\r\nCD" gives "AB", an empty line and "CD"; the empty
        // one adds nothing to the buffer.
        size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = text.size();
        const std::string_view line = trimmed(text.substr(start, stop - start));
        start = stop + 1;
        if (line.rfind(kBegin, 0) == 0) {
            // Drops what a block without an end marker left behind, so it cannot spoil the next
            // one.
            buffer.clear();
            inside = true;
        } else if (line.rfind(kEnd, 0) == 0) {
            if (auto der = decodeBase64(buffer); der && isCertificate(*der)) {
                certificates.push_back({std::move(*der)});
            }
            inside = false;
        } else if (inside) {
            buffer += line;
        }
    }
    if (certificates.empty()) throw PyError("SSLError", "no certificate in " + path);
    return certificates;
}

std::string toPEM(const std::vector<Certificate>& anchors) {
    std::string pem;
    for (const Certificate& anchor : anchors) {
        // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 DER bytes need 8
        // symbols plus 1, and the resize to the returned length cuts it off.
        std::string encoded(4 * ((anchor.der.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                           reinterpret_cast<const unsigned char*>(anchor.der.data()),
                                           static_cast<int>(anchor.der.size()));
        encoded.resize(static_cast<size_t>(length));
        pem += "-----BEGIN CERTIFICATE-----\n";
        for (size_t at = 0; at < encoded.size(); at += 64) {
            // append stops at the end of the text, so 100 symbols become lines of 64 and 36.
            pem.append(encoded, at, 64);
            pem += '\n';
        }
        pem += "-----END CERTIFICATE-----\n";
    }
    return pem;
}

}  // namespace qbr
