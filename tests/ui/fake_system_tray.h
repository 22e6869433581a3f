#pragma once

#include "system_tray.h"

namespace qbr::test {

// A tray the test turns on and off and colours at will.
class FakeSystemTray : public SystemTray {
public:
    explicit FakeSystemTray(bool available = true) : available_(available) {}

    bool available() const override { return available_; }
    std::optional<QColor> foreground(const QRect&) const override { return foreground_; }

    void setAvailable(bool available) {
        available_ = available;
        emit availabilityChanged(available);
    }
    void setForeground(std::optional<QColor> color) { foreground_ = color; }

private:
    bool available_;
    std::optional<QColor> foreground_;
};

}  // namespace qbr::test
