#include "platform/x11_event_connection.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>

namespace qbr {

X11EventConnection::X11EventConnection(QObject* parent) : QObject(parent) {}

X11EventConnection::~X11EventConnection() { close(); }

bool X11EventConnection::open() {
    connection_ = xcb_connect(nullptr, &screenNumber_);
    if (xcb_connection_has_error(connection_)) {
        close();
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber_ && screens.rem > 0; ++i) xcb_screen_next(&screens);
    root_ = screens.rem > 0 ? screens.data->root : 0;
    return true;
}

void X11EventConnection::watch(std::function<void(const xcb_generic_event_t*)> event, std::function<void()> batchRead) {
    if (connection_ == nullptr) return;
    event_ = std::move(event);
    batchRead_ = std::move(batchRead);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11EventConnection::readEvents);
    // An event that came while the owner was still asking the server waits in xcb's queue
    // already, where the socket no longer shows it.
    QMetaObject::invokeMethod(this, &X11EventConnection::readEvents, Qt::QueuedConnection);
}

void X11EventConnection::readEvents() {
    if (connection_ == nullptr) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        event_(event);
        std::free(event);
    }
    // The display went away: nothing more will come.
    if (xcb_connection_has_error(connection_)) close();
    // A copy: the call may delete this connection, and with it the member.
    if (const auto batchRead = batchRead_) batchRead();
}

void X11EventConnection::close() {
    if (notifier_ != nullptr) {
        // It may be the notifier whose signal is being handled.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    root_ = 0;
}

}  // namespace qbr
