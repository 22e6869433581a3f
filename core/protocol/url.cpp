#include "protocol/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <strings.h>

namespace qbr {

namespace {

// The flags libcurl itself reads a transfer's URL with (no default protocol is set, so it guesses
// one), and the path as written: the path decides nothing here, and dot segments and
// percent-encoding in it belong to the server.
constexpr unsigned int kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<Handle> readURL(std::string_view text, unsigned int flags) {
    Handle handle(curl_url(), &curl_url_cleanup);
    const std::string copy(text);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) return std::nullopt;
    return handle;
}

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const std::optional<Handle> handle = readURL(text, kFlags);
    if (!handle) return std::nullopt;
    Url url;
    url.scheme_ = part(handle->get(), CURLUPART_SCHEME).value_or("");
    // While guessing, libcurl takes a scheme only where the text begins with one, a colon and a
    // slash; anything else ("host:8080", "user@host/x") is a host and gets a guessed scheme.
    url.schemeWritten_ = !url.scheme_.empty() && text.size() > url.scheme_.size() + 1 &&
                         strncasecmp(text.data(), url.scheme_.data(), url.scheme_.size()) == 0 &&
                         text.substr(url.scheme_.size(), 2) == ":/";
    url.host_ = part(handle->get(), CURLUPART_HOST).value_or("");
    url.path_ = part(handle->get(), CURLUPART_PATH).value_or("");
    if (const std::optional<std::string> port = part(handle->get(), CURLUPART_PORT)) {
        int number = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
        url.port_ = number;
    }
    return url;
}

bool Url::isRequestable(std::string_view text) {
    return readURL(text, 0).has_value();
}

std::string_view Url::hostName() const {
    std::string_view name = host_;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name;
}

}  // namespace qbr
