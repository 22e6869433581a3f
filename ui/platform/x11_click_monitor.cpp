/*
 * Listens for raw button presses on a separate X connection and reports them as pressed(). open()
 * runs once, from the constructor, and goes through the steps the server needs in order: extension
 * present, version agreed, events selected, then watching. Afterwards X11EventConnection hands
 * over each event, which only sets press_, and the end of the batch turns that flag into a single
 * signal.
 */
#include "platform/x11_click_monitor.h"

#include "platform/x11_event_connection.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace qbr {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr uint32_t leftButton = 1;
constexpr uint32_t rightButton = 3;

}  // namespace

X11ClickMonitor::X11ClickMonitor(QObject* parent) : QObject(parent), x11_(new X11EventConnection(this)) {
    // open() can fail after the connection is made; closing it here is what makes isActive() false
    // then.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !open()) x11_->close();
}

X11ClickMonitor::~X11ClickMonitor() = default;

bool X11ClickMonitor::isActive() const { return x11_->connection() != nullptr; }

bool X11ClickMonitor::open() {
    if (!x11_->open()) return false;
    xcb_connection_t* connection = x11_->connection();
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection, &xcb_input_id);
    if (input == nullptr || !input->present) return false;
    inputOpcode_ = input->major_opcode;
    // Before 2.1 the server sends raw events only to a client that grabs the device.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr), &std::free);
    // A server that answers 2.0 is turned down; 2.1 and 2.2 pass.
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) return false;
    if (x11_->root() == 0) return false;

    // The master pointer's events only: each press also comes from the device that made it,
    // which would report it twice.
    struct {
        // The mask has to follow the head directly in memory, as the request reads it from there;
        // the 1 in the head counts its 32-bit words.
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection = {{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    // The checked form lets xcb_request_check() wait for the server's verdict, so a refusal is
    // known before watching starts.
    const xcb_void_cookie_t cookie = xcb_input_xi_select_events_checked(connection, x11_->root(), 1, &selection.head);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie), &std::free); error) return false;

    x11_->watch(
        [this](const xcb_generic_event_t* event) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                const uint32_t button = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event)->detail;
                press_ = press_ || button == leftButton || button == rightButton;
            }
        },
                [this] {
                    // Cleared before the signal goes out, so the next batch starts fresh. Three
                    // presses read together give one pressed().
                    const bool press = std::exchange(press_, false);
                    // Last: whoever hears it may be done with this monitor.
                    if (press) emit pressed();
                });
    return true;
}

}  // namespace qbr
