/*
 * Gives the current time and runs a block once after a delay. Each after() call creates its own
 * parentless QTimer, which deletes itself after firing or is deleted through the returned token.
 */
#include "system_clock.h"

#include "main_thread.h"

#include <QPointer>
#include <QTimer>

#include <cmath>
#include <limits>

namespace qbr {

Date SystemClock::now() const { return std::chrono::system_clock::now(); }

std::shared_ptr<ClockToken> SystemClock::after(double seconds, std::function<void()> block) {
    requireMainThread("SystemClock::after");
    // Rounded up so a block does not run early: 0.0015 s becomes 2 ms. Infinite, NaN and negative
    // delays become 0.
    double ms = std::isfinite(seconds) ? std::ceil(seconds * 1000.0) : 0.0;
    if (ms < 0) ms = 0;
    // QTimer counts in int milliseconds: a longer delay (24 days and more) is capped there.
    const int interval = ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);

    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, block = std::move(block)] {
        // Deletion is deferred because the timer's connection owns the lambda that is running now.
        timer->deleteLater();
        block();
    });
    timer->start(interval);

    // The QPointer turns null when the timer is destroyed, so the token may outlive it.
    QPointer<QTimer> weak(timer);
    return std::make_shared<ClockToken>([weak] {
        if (weak.isNull()) return;  // already ran
        weak->stop();
        weak->deleteLater();
    });
}

}  // namespace qbr
