/*
 * Keeps the account name from the latest greeting under a lock; until one arrives, username()
 * returns an empty optional.
 */
#include "connect_capture.h"

namespace qbr {

void ConnectCapture::driverConnected(const std::string& username, std::int64_t, const std::string&) {
    std::lock_guard<std::mutex> guard(lock_);
    username_ = username;
}

std::optional<std::string> ConnectCapture::username() const {
    std::lock_guard<std::mutex> guard(lock_);
    return username_;
}

}  // namespace qbr
