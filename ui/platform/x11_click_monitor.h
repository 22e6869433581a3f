#pragma once

#include <QObject>

#include <cstdint>

namespace qbr {

class X11EventConnection;

// Reports each press of the left or the right mouse button anywhere on the X display — on the
// desktop, in other applications' windows, in this application's own — the way a click elsewhere
// can be seen without grabbing the pointer (a grab would keep the clicks from the window they were
// meant for). It reads the input extension's raw button events, which the X server sends every
// client that asks for them on the root window, whatever window or grab the press goes to; so a
// window manager that leaves the focus where it was on a click on the desktop (IceWM does) still
// lets the click be seen.
//
// Talks to the display on a connection of its own (named by DISPLAY, as Qt's is), so its choice of
// events on the root window is its own and leaves Qt's alone. Off X11, or where the X server has
// no input extension 2.1 or later, it reports nothing (isActive() is false).
//
// Main thread only; pressed() is emitted from the event loop, once per batch of presses read.
class X11ClickMonitor : public QObject {
    Q_OBJECT
public:
    explicit X11ClickMonitor(QObject* parent = nullptr);
    ~X11ClickMonitor() override;
    X11ClickMonitor(const X11ClickMonitor&) = delete;
    X11ClickMonitor& operator=(const X11ClickMonitor&) = delete;

    // Whether presses are being watched.
    bool isActive() const;

signals:
    // A left or right mouse button went down somewhere; where, the pointer tells (QCursor::pos()).
    void pressed();

private:
    // Connects and asks for the raw presses; false when that cannot be had.
    bool open();

    X11EventConnection* x11_;  // a child
    uint8_t inputOpcode_ = 0;  // the input extension's major opcode on x11_
    bool press_ = false;       // in the batch being read
};

}  // namespace qbr
