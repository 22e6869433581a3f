#pragma once

#include "service_manager.h"

#include <QString>

#include <vector>

namespace qbr::test {

// A service manager that has loaded no unit and fails to disable one, as /bin/false in place of
// systemctl would; it remembers the units it was asked to disable.
class UnitlessServiceManager final : public ServiceManager {
public:
    bool isLoaded(const QString&) const override { return false; }
    int disable(const QString& unit) const override {
        disabled.push_back(unit);
        return 1;
    }
    mutable std::vector<QString> disabled;
};

}  // namespace qbr::test
