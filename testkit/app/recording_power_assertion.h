#pragma once

#include "power_assertion.h"

#include <QString>

#include <vector>

namespace qbr::test {

// A power assertion that records every assertion taken; `refuse` makes it refuse like a desktop
// that grants no inhibitor.
class RecordingAssertion final : public PowerAssertion {
public:
    bool isHeld() const override { return held; }
    void hold(const QString& reason) override {
        if (held || refuse) return;
        held = true;
        reasons.push_back(reason);
    }
    void release() override { held = false; }

    bool held = false;
    bool refuse = false;
    std::vector<QString> reasons;  // one per assertion taken
};

}  // namespace qbr::test
