#pragma once

#include "base/errors.h"

#include <optional>
#include <string>
#include <utility>

namespace qbr {

// Talking to the server failed. The kind decides what the caller does: auth ends the run as
// revoked, outOfDate as out of date, server (everything else, transport failures included) retries.
// tooLarge is an upload of lines whose body was refused for its size (413): sending the same body
// again cannot help, so it is not retried but cut smaller. Python names it "AuthError",
// "OutOfDateError" or "ServerError" by its kind.
class ServerError : public EngineError {
public:
    enum class Kind { auth, outOfDate, server, tooLarge };

    static ServerError auth(std::string message) { return {Kind::auth, std::move(message)}; }
    static ServerError outOfDate(std::string message) { return {Kind::outOfDate, std::move(message)}; }
    // status: the HTTP status of the reply that refused the call; 0 when no reply came.
    static ServerError server(std::string message, int status = 0) {
        return {Kind::server, std::move(message), status};
    }
    static ServerError tooLarge(std::string message) { return {Kind::tooLarge, std::move(message), 413}; }

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    std::string pyName() const override;

private:
    ServerError(Kind kind, std::string message, int status = 0)
        : EngineError(std::move(message)), kind_(kind), status_(status) {}
    Kind kind_;
    int status_;
};

}  // namespace qbr
