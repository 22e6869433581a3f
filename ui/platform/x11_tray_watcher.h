#pragma once

#include <QObject>

#include <cstdint>

namespace qbr {

class X11EventConnection;

// Tells when the XEmbed tray of the screen comes, goes or changes hands, without asking the X
// server again and again: it has the fixes extension report every change of the owner of the
// screen's _NET_SYSTEM_TRAY_S<n> selection (a new owner, the owner's window destroyed, the owner's
// client gone), which a tray manager takes when it starts (the same moment it broadcasts its
// MANAGER message) and loses when it ends. So an application with a tray that never changes
// sleeps until something else wakes it.
//
// Talks to the display on a connection of its own (named by DISPLAY, as Qt's is), so the events it
// asks for are its own and Qt's handling of its own connection (its clipboard also listens to
// selection events) is left alone. Off X11, or where the X server lacks the fixes extension, it
// reports nothing (isActive() is false).
//
// Main thread only; ownerChanged() is emitted from the event loop, once per batch of events read.
class X11TrayWatcher : public QObject {
    Q_OBJECT
public:
    explicit X11TrayWatcher(QObject* parent = nullptr);
    ~X11TrayWatcher() override;
    X11TrayWatcher(const X11TrayWatcher&) = delete;
    X11TrayWatcher& operator=(const X11TrayWatcher&) = delete;

    bool isActive() const;
    // The tray manager's window, or 0 while there is none: as the server told it last.
    uint32_t owner() const { return owner_; }

signals:
    // The selection changed hands; `owner` is the new tray manager's window, or 0.
    void ownerChanged(uint32_t owner);

private:
    // Connects and asks for the selection's events; false when that cannot be had.
    bool open();

    X11EventConnection* x11_;  // a child
    uint8_t firstEvent_ = 0;   // the fixes extension's first event code on x11_
    uint32_t selection_ = 0;
    uint32_t owner_ = 0;
    uint32_t ownerBefore_ = 0;  // at the start of the batch being read
};

}  // namespace qbr
