#include "platform/x11_click_monitor.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>

namespace qbr {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr uint32_t leftButton = 1;
constexpr uint32_t rightButton = 3;

}  // namespace

X11ClickMonitor::X11ClickMonitor(QObject* parent) : QObject(parent) {
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !open()) close();
}

bool X11ClickMonitor::open() {
    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_)) return false;
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection_, &xcb_input_id);
    if (input == nullptr || !input->present) return false;
    inputOpcode_ = input->major_opcode;
    // Before 2.1 the server sends raw events only to a client that grabs the device.
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr), &std::free);
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;

    // The master pointer's events only: each press also comes from the device that made it,
    // which would report it twice.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection = {{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    const xcb_void_cookie_t cookie = xcb_input_xi_select_events_checked(connection_, screens.data->root, 1, &selection.head);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie), &std::free); error) return false;

    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11ClickMonitor::readEvents);
    // A press that came while the selection was being confirmed waits in xcb's queue already, where
    // the socket no longer shows it.
    QMetaObject::invokeMethod(this, &X11ClickMonitor::readEvents, Qt::QueuedConnection);
    return true;
}

X11ClickMonitor::~X11ClickMonitor() { close(); }

void X11ClickMonitor::readEvents() {
    if (connection_ == nullptr) return;
    bool press = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                const uint32_t button = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event)->detail;
                press = press || button == leftButton || button == rightButton;
            }
        }
        std::free(event);
    }
    // The display went away: nothing more will come.
    if (xcb_connection_has_error(connection_)) close();
    // Last: whoever hears it may be done with this monitor.
    if (press) emit pressed();
}

void X11ClickMonitor::close() {
    if (notifier_ != nullptr) {
        // It may be the notifier whose signal is being handled.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
}

}  // namespace qbr
