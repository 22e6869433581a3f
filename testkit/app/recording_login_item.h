#pragma once

#include "login_item_managing.h"

#include <vector>

namespace qbr::test {

// A login item that records what it was asked.
class RecordingLoginItem final : public LoginItemManaging {
public:
    bool isEnabled() const override { return enabled; }
    bool isSwitchedOff() const override { return switchedOff; }
    void setEnabled(bool on) override {
        calls.push_back(on);
        enabled = on && grants;
    }

    bool enabled = false;
    // Whether a registration leaves the item enabled (false: it waits for the user's approval).
    bool grants = true;
    // The desktop's autostart switch turned it off.
    bool switchedOff = false;
    std::vector<bool> calls;
};

}  // namespace qbr::test
