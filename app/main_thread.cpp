#include "main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <deque>
#include <mutex>
#include <utility>

namespace qbr {
namespace {

// Tasks on their way to the main thread. They travel in a queue of our own, under a std::mutex,
// and Qt only carries the wake-up (a queued call by name, with no data): Qt's event queue locks
// with futexes that a thread sanitizer cannot see, so a task handed over inside a Qt event would
// look like a race between the thread that posted it and the main thread that runs it.
class MainThreadQueue : public QObject {
    Q_OBJECT
public:
    void post(std::function<void()> task) {
        // The wake-up is posted under the lock, so whatever Qt allocates for it is published by
        // the same unlock that drain() acquires.
        std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back(std::move(task));
        QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
    }

    Q_INVOKABLE void drain() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> guard(lock_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

private:
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;  // guarded by lock_
};

// The one queue of the process, like the one application object it serves. Never destroyed: it
// may still be reached by a thread that posts while the process ends.
// It is made by whichever thread posts first, and handed to the main thread before anyone can use it.
MainThreadQueue& mainThreadQueue(QCoreApplication* app) {
    static MainThreadQueue* const queue = [app] {
        auto* made = new MainThreadQueue;
        made->moveToThread(app->thread());
        return made;
    }();
    return *queue;
}

}  // namespace

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void requireMainThread(const char* who) {
    if (!isMainThread()) qFatal("%s must be called on the main thread", who);
}

void postToMainThread(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    mainThreadQueue(app).post(std::move(task));
}

}  // namespace qbr

#include "main_thread.moc"
