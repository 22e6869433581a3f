#pragma once

#include "runtime/contract.h"

#include <mutex>
#include <optional>
#include <string>

namespace qbr {

// The observer of a dry run: it only remembers the account name the server greeted us with.
// The engine reports from its own thread; the connect flow reads the name on the main thread
// after run() has returned, hence the lock.
class ConnectCapture final : public DriverObserver {
public:
    void driverConnected(const std::string& username, std::int64_t userId, const std::string& serverVersion) override;
    std::optional<std::string> username() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> username_;  // guarded by lock_
};

}  // namespace qbr
