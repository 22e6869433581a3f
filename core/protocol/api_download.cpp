// Api::download: the one Api operation that is not a driver-API call. It lives apart from the
// driver calls because it shares none of their headers, JSON or error mapping.

#include "protocol/api.h"

#include "base/errors.h"
#include "base/text.h"
#include "protocol/url.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

namespace qbr {

namespace {

// The body's length as the response announces it; absent when it does not, or not as a number.
std::optional<std::uint64_t> contentLength(const HttpResponse& head) {
    for (const HttpHeader& header : head.headers) {
        if (!equalsIgnoringCase(header.name, "Content-Length")) continue;
        std::uint64_t length = 0;
        const char* end = header.value.data() + header.value.size();
        const auto [rest, error] = std::from_chars(header.value.data(), end, length);
        if (error == std::errc() && rest == end) return length;
        return std::nullopt;
    }
    return std::nullopt;
}

// Streams the final response's body into its file and its digest as it arrives. The file is
// opened only once the response is known to be a success, so a failed request leaves no file it
// did not need; an error body is read and dropped. A success's body may not run past its
// Content-Length, nor past the limit: the download then fails at once instead of filling the disk.
class BodySink {
public:
    BodySink(int dirFD, std::string name, std::uint64_t limit)
        : dirFD_(dirFD), name_(std::move(name)), limit_(limit), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}
    ~BodySink() {
        if (fd_ >= 0) ::close(fd_);
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    void begin(const HttpResponse& head) {
        if (head.status < 200 || head.status > 299) return;
        announced_ = contentLength(head);
        if (announced_ && *announced_ > limit_) {
            throw PyError("URLError", "file of " + std::to_string(*announced_) + " bytes is larger than the limit of " +
                                          std::to_string(limit_) + " bytes");
        }
        open();
    }

    void write(std::string_view piece) {
        if (fd_ < 0) return;
        received_ += piece.size();
        if (announced_ && received_ > *announced_) {
            throw PyError("URLError", "file longer than its Content-Length of " + std::to_string(*announced_) + " bytes");
        }
        if (received_ > limit_) throw PyError("URLError", "file larger than the limit of " + std::to_string(limit_) + " bytes");
        EVP_DigestUpdate(digest_.get(), piece.data(), piece.size());
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PyError("OSError", "write failed: " + errnoText(errno));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The lower-case hex digest of everything written; closes the file.
    std::string finish() {
        if (fd_ < 0) open();  // a success that never announced itself: an empty file
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), raw, &length);
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(hex[raw[i] >> 4]);
            text.push_back(hex[raw[i] & 0xF]);
        }
        ::close(std::exchange(fd_, -1));
        return text;
    }

private:
    void open() {
        // Made anew and never through a link: a name that already exists (a link planted by another
        // job included) fails the download instead of sending the body somewhere else. The mode is
        // set on the descriptor, whatever the umask took away.
        fd_ = ::openat(dirFD_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) throw PyError("OSError", "cannot write " + name_);
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            throw PyError("OSError", "SHA-256 is not available");
        }
    }

    const int dirFD_;
    const std::string name_;
    const std::uint64_t limit_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    std::optional<std::uint64_t> announced_;  // the success's Content-Length, when it gave one
    std::uint64_t received_ = 0;
    int fd_ = -1;
};

}  // namespace

std::string Api::download(const std::string& url, int dirFD, const std::string& name, double timeout) {
    const bool absolute = url.starts_with("http://") || url.starts_with("https://");
    const std::string full = absolute ? url : base_ + url;
    if (!Url::isRequestable(full)) throw PyError("ValueError", "bad file URL");

    BodySink sink(dirFD, name, downloadLimit_.load());
    HttpRequest request;
    request.method = "GET";
    request.url = full;
    request.idleTimeout = timeout;
    request.followRedirects = true;  // with the same anchors: the session's
    // A file on a slow link may take long, but at a rate no lower than this.
    request.receiveRateFloor = 16.0 * 1024;
    request.onHeaders = [&sink](const HttpResponse& head) {
        sink.begin(head);
        return true;
    };
    request.onBody = [&sink](std::string_view piece) {
        sink.write(piece);
        return true;
    };

    HttpResponse response;
    try {
        // The sink's own failures (the file cannot be made or written) leave perform() as thrown.
        response = perform(std::move(request), /*isPoll=*/false);
    } catch (const TransportError& e) {
        // The server reads every kind of failed fetch, a cancelled one included, as urllib's URLError.
        throw PyError("URLError", e.what());
    }
    if (response.status == 0) throw PyError("HTTPError", "HTTP 0");
    if (response.status < 200 || response.status > 299) {
        throw PyError("HTTPError", "HTTP " + std::to_string(response.status));
    }
    return sink.finish();
}

}  // namespace qbr
