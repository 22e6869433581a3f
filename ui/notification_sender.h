#pragma once

#include <QObject>
#include <QString>

namespace qbr {

// Where the application's notifications go: the desktop's notification server in the application
// (DesktopNotifications), a recording one in tests. Main thread only.
class NotificationSender : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Shows one notification whose default action, when the user takes it, emits activated().
    // Never waits for the server; a server that is missing or fails is logged, nothing more.
    virtual void show(const QString& summary, const QString& body) = 0;

signals:
    // The user clicked one of the notifications shown (or chose its default action).
    void activated();
};

}  // namespace qbr
