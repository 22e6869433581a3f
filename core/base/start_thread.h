#pragma once

#include "base/errors.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qbr {

// Starts a thread for the engine. One the system cannot create (its threads or memory are used up)
// is thrown as PyError("RuntimeError", "can't start new thread"), Python's words for it, so that
// whoever wanted it can fail the one job it was for and go on.
template <class Body>
std::thread startThread(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error&) {
        throw PyError("RuntimeError", "can't start new thread");
    }
}

}  // namespace qbr
