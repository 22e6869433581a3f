#pragma once

#include "power_assertion.h"

#include <QString>

#include <vector>

namespace qbr::test {

// A power assertion that records every assertion taken.
class RecordingAssertion final : public PowerAssertion {
public:
    bool isHeld() const override { return held; }
    void hold(const QString& reason) override {
        if (held) return;
        held = true;
        reasons.push_back(reason);
    }
    void release() override { held = false; }

    bool held = false;
    std::vector<QString> reasons;  // one per assertion taken
};

}  // namespace qbr::test
