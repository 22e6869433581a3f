#pragma once

// What the HTTP layer's tests share: a GET to build on, and the failure a call ended with.

#include "protocol/http.h"

#include <optional>
#include <string>
#include <utility>

namespace qbr::testkit {

inline std::optional<TransportError> failureOf(HttpSession& session, HttpRequest request) {
    try {
        session.prepare(std::move(request))->perform();
    } catch (const TransportError& error) {
        return error;
    }
    return std::nullopt;
}

inline HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

}  // namespace qbr::testkit
