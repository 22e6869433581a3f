#pragma once

#include "login_item_managing.h"

namespace qbr {

// Stands in where the model must run without touching the desktop: it only remembers.
class NoopLoginItemManager final : public LoginItemManaging {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override { enabled = on; }

    bool enabled = false;
};

}  // namespace qbr
