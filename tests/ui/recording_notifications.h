#pragma once

#include "notification_sender.h"

#include <QStringList>

namespace qbr::test {

// Notifications recorded as "summary: body" instead of shown; click() takes their default action.
class RecordingNotifications final : public NotificationSender {
public:
    void show(const QString& summary, const QString& body) override { shown << summary + QStringLiteral(": ") + body; }
    void click() { emit activated(); }

    QStringList shown;
};

}  // namespace qbr::test
