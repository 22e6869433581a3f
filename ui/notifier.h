#pragma once

#include <QObject>

#include <functional>
#include <set>

namespace qbr {

class AppModel;
class NotificationSender;

// Tells the desktop about the states that need the user: the server revoked the token, the LLM
// key was rejected, the app is out of date (each a stopped driver), keep-awake could not be taken,
// and a timed pause ended. One notification when a state begins — none while it lasts, another
// only after it has ended and begun again — and none at all while the "notifications" setting is
// off (a state that began while it was off is not told later). Taking a notification's default
// action opens the panel through `openPanel`.
//
// Follows the model's change notifications and the end of its timed pauses.
// Main thread only.
class Notifier : public QObject {
    Q_OBJECT
public:
    enum class Attention { tokenRevoked, keyRejected, outOfDate, keepAwakeRefused };

    // The states the model is in now are taken as already known: none is told.
    Notifier(AppModel& model, NotificationSender& sender, std::function<void()> openPanel, QObject* parent = nullptr);
    ~Notifier() override;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // A timed pause ran out and the driver works again (the model's pause says so by itself).
    void pauseEnded();

private:
    std::set<Attention> current() const;
    void modelChanged();
    void tell(Attention attention);
    void send(const QString& summary, const QString& body);

    AppModel& model_;
    NotificationSender& sender_;
    const std::function<void()> openPanel_;
    std::set<Attention> known_;
};

}  // namespace qbr
