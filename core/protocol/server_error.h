#pragma once

#include "base/errors.h"

#include <optional>
#include <string>
#include <utility>

namespace qbr {

// Talking to the server failed. The kind decides what the caller does: auth ends the run as
// revoked, outOfDate as out of date, server (everything else, transport failures included) retries.
// Python names it "AuthError", "OutOfDateError" or "ServerError" by its kind.
class ServerError : public EngineError {
public:
    enum class Kind { auth, outOfDate, server };

    static ServerError auth(std::string message) { return {Kind::auth, std::move(message)}; }
    static ServerError outOfDate(std::string message) { return {Kind::outOfDate, std::move(message)}; }
    static ServerError server(std::string message) { return {Kind::server, std::move(message)}; }
    // The server answered with an HTTP status that means failure.
    static ServerError server(std::string message, int status) {
        ServerError error(Kind::server, std::move(message));
        error.status_ = status;
        return error;
    }

    Kind kind() const { return kind_; }
    // That status; absent when the failure was no answer of the server's.
    const std::optional<int>& status() const { return status_; }
    std::string pyName() const override;

private:
    ServerError(Kind kind, std::string message) : EngineError(std::move(message)), kind_(kind) {}
    Kind kind_;
    std::optional<int> status_;
};

}  // namespace qbr
