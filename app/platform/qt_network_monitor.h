#pragma once

#include "system_events.h"

namespace qbr {

// Network reachability from QNetworkInformation (NetworkManager's backend on Linux). Without a
// backend nothing is ever reported, so no kick is ever sent and nothing else changes.
// Main thread only; the signal arrives there.
class QtNetworkMonitor final : public NetworkMonitor {
    Q_OBJECT
public:
    using NetworkMonitor::NetworkMonitor;
    void start() override;

private:
    bool started_ = false;
};

}  // namespace qbr
