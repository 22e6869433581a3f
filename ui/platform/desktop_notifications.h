#pragma once

#include "notification_sender.h"

#include <QSet>

namespace qbr {

// Notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus), each with a default action; the server's ActionInvoked for one of ours emits
// activated(), and its NotificationClosed lets the notification go. Calls are asynchronous: a
// server that is slow or missing never holds the main thread. Main thread only.
class DesktopNotifications final : public NotificationSender {
    Q_OBJECT
public:
    explicit DesktopNotifications(QObject* parent = nullptr);
    ~DesktopNotifications() override;

    void show(const QString& summary, const QString& body) override;

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    QSet<uint> shown_;  // ours that the server has not closed yet
    bool subscribed_ = false;
};

}  // namespace qbr
