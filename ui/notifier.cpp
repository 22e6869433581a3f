/*
 * Turns model changes into desktop notifications by comparing sets: each change computes the
 * states that need attention now, tells those absent from the previous set, then stores the new
 * one. The end of a timed pause is an event and not a lasting state, so it bypasses the sets. Both
 * paths meet in send(), which checks the user's setting.
 */
#include "notifier.h"

#include "app_log.h"
#include "app_model.h"
#include "driver_supervisor.h"
#include "keep_awake_controller.h"
#include "notification_sender.h"
#include "pause_controller.h"
#include "settings_store.h"
#include "status_text.h"

namespace qbr {

Notifier::Notifier(AppModel& model, NotificationSender& sender, std::function<void()> openPanel, QObject* parent)
    : QObject(parent), model_(model), sender_(sender), openPanel_(std::move(openPanel)) {
    // Taken before the connections are made, so the first change is compared with the state at
    // start.
    known_ = current();
    connect(&model_, &AppModel::changed, this, &Notifier::modelChanged);
    connect(&model_.pause(), &PauseController::pauseEnded, this, &Notifier::pauseEnded);
    connect(&sender_, &NotificationSender::activated, this, [this] {
        if (openPanel_) openPanel_();
    });
}

Notifier::~Notifier() = default;

std::set<Notifier::Attention> Notifier::current() const {
    std::set<Attention> now;
    const auto& state = model_.supervisor().state();
    // An exit reason counts only while the driver is stopped, so a restart ends the state and a
    // later stop for the same reason is told again.
    if (state.kind() == DriverSupervisor::State::Kind::stopped && state.exitReason()) {
        switch (state.exitReason()->kind()) {
        case ExitReason::Kind::tokenRevoked: now.insert(Attention::tokenRevoked); break;
        case ExitReason::Kind::llmKeyRejected: now.insert(Attention::keyRejected); break;
        case ExitReason::Kind::outOfDate: now.insert(Attention::outOfDate); break;
        default: break;
        }
    }
    if (model_.keepAwake().refused()) now.insert(Attention::keepAwakeRefused);
    return now;
}

void Notifier::modelChanged() {
    std::set<Attention> now = current();
    // With known_ {tokenRevoked} and now {tokenRevoked, keepAwakeRefused}, only keepAwakeRefused
    // is told.
    for (Attention attention : now) {
        if (!known_.contains(attention)) tell(attention);
    }
    // Replaced, not merged: states that ended drop out. This happens even when send() stayed
    // silent, so switching notifications on later does not bring up old states.
    known_ = std::move(now);
}

void Notifier::tell(Attention attention) {
    const auto& state = model_.supervisor().state();
    switch (attention) {
    case Attention::tokenRevoked:
    case Attention::keyRejected:
    case Attention::outOfDate: {
        // The panel's own words for the stopped driver, so the notification and the panel agree.
        const StatusText text = StatusText::describe(*state.exitReason(), model_.keyLast4());
        // The exit reason can be dereferenced because current() inserts these three values only
        // when there is one, and modelChanged() calls this right after.
        send(text.title, text.detail);
        return;
    }
    case Attention::keepAwakeRefused:
        send(QStringLiteral("This computer may sleep"),
             QStringLiteral("The desktop would not keep it awake while the driver works (neither the portal nor "
                            "logind took an inhibitor)."));
        return;
    }
}

void Notifier::pauseEnded() {
    send(QStringLiteral("Pause ended"), QStringLiteral("The driver takes jobs again."));
}

void Notifier::send(const QString& summary, const QString& body) {
    if (!model_.settings().notifications()) {
        AppLog::debug(AppLog::menuBar(), QStringLiteral("[Notifier] notifications are off — not telling \"%1\"").arg(summary));
        return;
    }
    AppLog::info(AppLog::menuBar(), QStringLiteral("[Notifier] %1").arg(summary));
    sender_.show(summary, body);
}

}  // namespace qbr
