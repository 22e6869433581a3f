#pragma once

#include "base/errors.h"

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
    static ServerError server(std::string message) { return {Kind::server, std::move(message)}; }
    static ServerError tooLarge(std::string message) { return {Kind::tooLarge, std::move(message)}; }

    Kind kind() const { return kind_; }
    std::string pyName() const override;

private:
    ServerError(Kind kind, std::string message) : EngineError(std::move(message)), kind_(kind) {}
    Kind kind_;
};

}  // namespace qbr
