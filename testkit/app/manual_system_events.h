#pragma once

#include "system_events.h"

namespace qbr::test {

// Wake, network, keyring and power-source monitors that only count their starts; the test emits
// their signals.
class ManualWakeMonitor final : public WakeMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

class ManualNetworkMonitor final : public NetworkMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

class ManualKeyringMonitor final : public KeyringMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

class ManualPowerSource final : public PowerSourceMonitor {
public:
    void start() override { ++starts; }
    int starts = 0;
};

}  // namespace qbr::test
