#pragma once

#include <QString>

namespace qbr {

// The user's service manager, asked about one unit at a time. The application uses
// SystemctlServiceManager (`systemctl --user`); tests answer for it. A manager that cannot be
// asked (missing, failing to start, not answering in time) counts as knowing no unit.
//
// Synchronous: each call blocks until the manager has answered. Callable from any thread; the
// application asks from the main thread.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The unit is loaded and would run (enabled) or runs (active).
    virtual bool isLoaded(const QString& unit) const = 0;
    // Disables and stops the unit: the manager's exit status, or -1 when it could not be asked.
    virtual int disable(const QString& unit) const = 0;
};

}  // namespace qbr
