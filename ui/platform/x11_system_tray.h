#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <vector>

namespace qbr::X11SystemTray {

// What an X11 client can learn about the XEmbed tray of its screen (the system tray protocol):
// whether a tray manager owns the screen's _NET_SYSTEM_TRAY_S<n> selection and what it says about
// its colours. Each call asks the X server once; none of them does anything away from X11.

// The tray manager's window, or 0 when there is none (or this is not X11).
uint32_t manager();
// The manager's _NET_SYSTEM_TRAY_COLORS property; empty when the tray does not set it.
std::vector<uint32_t> colors(uint32_t manager);
// What the screen shows in `area` (screen coordinates): the tray around an embedded icon.
QImage grab(const QRect& area);

}  // namespace qbr::X11SystemTray
