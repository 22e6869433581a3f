/*
 * Asks the X server about the tray over Qt's own connection, waiting for each reply. A caller
 * takes the window from manager() and passes it to colors(); grab() stands apart and reads the
 * screen through Qt. Without an X11 connection, or when a request fails, the results are 0 or
 * empty, so callers need no platform check.
 */
#include "platform/x11_system_tray.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qbr::X11SystemTray {

namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The 0 lets the server create a name it does not know yet, so getting an atom does not show that
// a tray exists.
xcb_atom_t atom(xcb_connection_t* c, const QByteArray& name) {
    ReplyPtr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

uint32_t manager() {
    xcb_connection_t* c = connection();
    if (c == nullptr) return 0;
    // The tray protocol names the selection after the screen number; Qt talks to one X screen.
    const int screen = 0;
    const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
    if (selection == XCB_ATOM_NONE) return 0;
    ReplyPtr<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
    return reply ? reply->owner : 0;
}

std::vector<uint32_t> colors(uint32_t manager) {
    xcb_connection_t* c = connection();
    if (c == nullptr || manager == 0) return {};
    const xcb_atom_t property = atom(c, "_NET_SYSTEM_TRAY_COLORS");
    if (property == XCB_ATOM_NONE) return {};
    // Reads at most 12 values of 32 bits; anything beyond that is left out.
    ReplyPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, manager, property, XCB_ATOM_CARDINAL, 0, 12), nullptr),
        &std::free);
    // A property that is not set comes back with format 0 and ends here too.
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 48 bytes make 12 values.
    return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

QImage grab(const QRect& area) {
    if (connection() == nullptr || area.isEmpty()) return {};
    QScreen* screen = QGuiApplication::screenAt(area.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return {};
    // grabWindow() counts from the screen's own corner: on a screen starting at x = 1920, an area
    // at x = 1930 becomes 10.
    const QRect local = area.translated(-screen->geometry().topLeft());
    return screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
}

}  // namespace qbr::X11SystemTray
