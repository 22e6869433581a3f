#pragma once

#include <string>
#include <vector>

namespace qbr {

// One trust anchor: an X.509 certificate in DER form.
struct Certificate {
    std::string der;
    bool operator==(const Certificate&) const = default;
};

// Reads a PEM file of certificates (LF, CR or CRLF lines; a corrupt block is skipped). Throws
// PyError("SSLError", "no certificate in " + path) when none is usable, and PyError("OSError", …)
// when the file cannot be read, PyError("UnicodeDecodeError", …) when it is not UTF-8.
std::vector<Certificate> loadPEM(const std::string& path);

// The anchors again as one PEM text, the form the TLS library takes them in.
std::string toPEM(const std::vector<Certificate>& anchors);

}  // namespace qbr
