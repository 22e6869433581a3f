/*
 * Follows the owner of one X selection on a separate connection. The constructor calls open()
 * once, which checks the fixes extension, interns the selection's name, subscribes to its changes
 * and then reads the current owner; if a step fails, the constructor closes the connection. After
 * that, the first callback given to watch() only records the owner from each event, and the second
 * compares it with the last one announced and emits.
 */
#include "platform/x11_tray_watcher.h"

#include "platform/x11_event_connection.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

namespace qbr {

namespace {

// xcb returns replies and errors in malloc'd memory that the caller must release with free, not
// delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

X11TrayWatcher::X11TrayWatcher(QObject* parent) : QObject(parent), x11_(new X11EventConnection(this)) {
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !open()) x11_->close();
}

X11TrayWatcher::~X11TrayWatcher() = default;

bool X11TrayWatcher::isActive() const { return x11_->connection() != nullptr; }

bool X11TrayWatcher::open() {
    if (!x11_->open() || x11_->root() == 0) return false;
    xcb_connection_t* connection = x11_->connection();
    // This reply stays in xcb's own cache, so it must not be freed or wrapped in Reply.
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (fixes == nullptr || !fixes->present) return false;
    firstEvent_ = fixes->first_event;
    // The extension answers nothing before a client has told it the version it speaks.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0), nullptr), &std::free);
    if (!version || version->major_version < 1) return false;

    // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(x11_->screenNumber());
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr),
        &std::free);
    if (!atom) return false;
    selection_ = atom->atom;
    const xcb_void_cookie_t cookie = xcb_xfixes_select_selection_input_checked(
        connection, x11_->root(), selection_,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie), &std::free); error) return false;
    // Asked after the events were chosen, so a tray that starts in between is not missed.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_), nullptr), &std::free);
    owner_ = owner ? owner->owner : 0;
    // The owner found here is not announced; callers read it through owner().
    ownerBefore_ = owner_;

    x11_->watch(
        [this](const xcb_generic_event_t* event) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if ((event->response_type & 0x7f) != firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return;
            const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
            if (notify->selection != selection_) return;
            // A destroyed window or a closed client leaves the selection without an owner.
            owner_ = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? notify->owner : 0;
        },
                [this] {
                    // Owners A, 0, B in one batch give one signal with B; A, 0, A gives none.
                    if (owner_ == ownerBefore_) return;
                    ownerBefore_ = owner_;
                    // Last: whoever hears it may be done with this watcher.
                    emit ownerChanged(owner_);
                });
    return true;
}

}  // namespace qbr
