// Api::download: the one Api operation that is not a driver-API call. It lives apart from the
// driver calls because it shares none of their headers, JSON or error mapping.

#include "protocol/api.h"

#include "base/errors.h"
#include "protocol/url.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace qbr {

namespace {

// Streams the final response's body into its file and its digest as it arrives. The file is
// opened only once the response is known to be a success, so a failed request leaves no file it
// did not need; an error body is read and dropped.
class BodySink {
public:
    BodySink(int dirFD, std::string name)
        : dirFD_(dirFD), name_(std::move(name)), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {}
    ~BodySink() {
        if (fd_ >= 0) ::close(fd_);
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    void begin(int status) {
        if (status < 200 || status > 299) return;
        // Made anew and never through a link: a name that already exists (a link planted by another
        // job included) fails the download instead of sending the body somewhere else. The mode is
        // set on the descriptor, whatever the umask took away.
        fd_ = ::openat(dirFD_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) throw PyError("OSError", "cannot write " + name_);
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
            throw PyError("OSError", "SHA-256 is not available");
        }
    }

    void write(std::string_view piece) {
        if (fd_ < 0) return;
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
        if (fd_ < 0) begin(200);  // a success that never announced itself: an empty file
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
    const int dirFD_;
    const std::string name_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
    int fd_ = -1;
};

}  // namespace

std::string Api::download(const std::string& url, int dirFD, const std::string& name, double timeout) {
    const bool absolute = url.starts_with("http://") || url.starts_with("https://");
    const std::string full = absolute ? url : base_ + url;
    if (!Url::isRequestable(full)) throw PyError("ValueError", "bad file URL");

    BodySink sink(dirFD, name);
    HttpRequest request;
    request.method = "GET";
    request.url = full;
    request.idleTimeout = timeout;
    request.followRedirects = true;  // with the same anchors: the session's
    // A file on a slow link may take long, but at a rate no lower than this.
    request.receiveRateFloor = 16.0 * 1024;
    request.onHeaders = [&sink](const HttpResponse& head) {
        sink.begin(head.status);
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
