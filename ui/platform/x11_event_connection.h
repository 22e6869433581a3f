#pragma once

#include <QObject>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>

class QSocketNotifier;

namespace qbr {

// A connection of its own to the X display (named by DISPLAY, as Qt's is), whose events are read
// on the main thread's event loop as they come. What a client asks of the server on it (the events
// it selects on the root window, above all) is its own and leaves Qt's connection alone.
//
// Included by the .cpp files of its users only, which keeps xcb's names out of every other file.
// Main thread only.
class X11EventConnection : public QObject {
    Q_OBJECT
public:
    explicit X11EventConnection(QObject* parent = nullptr);
    ~X11EventConnection() override;
    X11EventConnection(const X11EventConnection&) = delete;
    X11EventConnection& operator=(const X11EventConnection&) = delete;

    // Connects; false when the display cannot be reached (the connection is closed again then).
    bool open();
    // Reads the events from now on: `event` for each, then `batchRead` once per batch. The
    // connection ends by itself when the display goes away. `batchRead` is called last, so
    // whoever it reaches may delete the owner of this connection.
    void watch(std::function<void(const xcb_generic_event_t*)> event, std::function<void()> batchRead);
    void close();

    xcb_connection_t* connection() const { return connection_; }
    // The default screen's root window; 0 when it is not known.
    uint32_t root() const { return root_; }
    int screenNumber() const { return screenNumber_; }

private:
    void readEvents();

    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    int screenNumber_ = 0;
    std::function<void(const xcb_generic_event_t*)> event_;
    std::function<void()> batchRead_;
    QSocketNotifier* notifier_ = nullptr;  // a child; watches connection_
};

}  // namespace qbr
