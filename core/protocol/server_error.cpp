/*
 * Maps an error's kind to its Python name; tooLarge shares "ServerError", so only kind() separates
 * the two.
 */
#include "protocol/server_error.h"

namespace qbr {

std::string ServerError::pyName() const {
    switch (kind_) {
    case Kind::auth: return "AuthError";
    case Kind::outOfDate: return "OutOfDateError";
    case Kind::server:
    case Kind::tooLarge: return "ServerError";
    }
    return "ServerError";
}

}  // namespace qbr
