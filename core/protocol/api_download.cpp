// Api::download: the one Api operation that is not a driver-API call. It lives apart from the
// driver calls because it shares none of their headers, JSON or error mapping.

#include "protocol/api.h"

#include "browser/spawn.h"
#include "runtime/errors.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace qbr {

namespace {

bool parsesAsURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// Streams a body into its file and its digest as it arrives. The file is opened on the first piece
// (or at the end, for an empty body), so a failed request leaves no file it did not need. Errors are
// kept for the caller, since they are found inside the transfer's callback.
class BodySink {
public:
    explicit BodySink(std::string dest) : dest_(std::move(dest)), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            error_ = PyError("OSError", "SHA-256 is not available");
        }
    }
    ~BodySink() {
        if (fd_ >= 0) ::close(fd_);
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    bool write(std::string_view piece) {
        if (error_ || !open()) return false;
        EVP_DigestUpdate(digest_.get(), piece.data(), piece.size());
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = PyError("OSError", "write failed: " + errnoText(errno));
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The lower-case hex digest of everything written; closes the file.
    std::string finish() {
        if (!error_) open();
        if (error_) throw *error_;
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), raw, &length);
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(hex[raw[i] >> 4]);
            text.push_back(hex[raw[i] & 0xF]);
        }
        ::close(fd_);
        fd_ = -1;
        return text;
    }

    const std::optional<PyError>& error() const { return error_; }

private:
    bool open() {
        if (fd_ >= 0) return true;
        fd_ = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) error_ = PyError("OSError", "cannot write " + dest_);
        return fd_ >= 0;
    }

    const std::string dest_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    int fd_ = -1;
    std::optional<PyError> error_;
};

}  // namespace

std::string Api::download(const std::string& url, const std::string& dest, double timeout) {
    const bool absolute = url.starts_with("http://") || url.starts_with("https://");
    const std::string full = absolute ? url : base_ + url;
    if (!parsesAsURL(full)) throw PyError("ValueError", "bad file URL");

    BodySink sink(dest);
    HttpRequest request;
    request.method = "GET";
    request.url = full;
    request.idleTimeout = timeout;
    request.followRedirects = true;  // with the same anchors: the session's
    request.onBody = [&sink](std::string_view piece) { return sink.write(piece); };

    HttpResponse response;
    try {
        response = perform(std::move(request), /*isPoll=*/false);
    } catch (const TransportError& e) {
        if (sink.error()) throw *sink.error();
        throw PyError("URLError", e.what());
    }
    if (response.status == 0) throw PyError("HTTPError", "HTTP 0");
    if (response.status < 200 || response.status > 299) {
        throw PyError("HTTPError", "HTTP " + std::to_string(response.status));
    }
    return sink.finish();
}

}  // namespace qbr
