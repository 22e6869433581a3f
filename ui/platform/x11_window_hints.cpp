#include "platform/x11_window_hints.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace qbr::X11WindowHints {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_connection_t* x11Connection(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || window == nullptr) return nullptr;
    return x11->connection();
}

}  // namespace

void skipTaskbar(QWidget* window) {
    xcb_connection_t* connection = x11Connection(window);
    if (connection == nullptr) return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Qt merges the states it manages into this property when it maps the window, keeping ours.
    const xcb_atom_t states[] = {atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"), atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        uint32_t(std::size(states)), states);
    xcb_flush(connection);
}

void showInTaskbar(QWidget* window) {
    xcb_connection_t* connection = x11Connection(window);
    if (connection == nullptr) return;
    // Unmapped, the window's states are ours alone; Qt writes its own again when it maps it.
    xcb_delete_property(connection, static_cast<xcb_window_t>(window->winId()), atom(connection, "_NET_WM_STATE"));
    xcb_flush(connection);
}

void bringToFront(QWidget* window) {
    xcb_connection_t* connection = x11Connection(window);
    if (connection == nullptr) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return;
    // Sent as a pager would (source 2): the request stands for the user's own launch of the
    // application, so a window manager's focus-stealing prevention, which weighs an application's
    // own requests (source 1) against the user's last input in that application, must not turn it
    // into a mere "wants attention". The window manager also restores a minimized window for it.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = atom(connection, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

}  // namespace qbr::X11WindowHints
