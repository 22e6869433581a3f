#include "main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qbr {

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
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

}  // namespace qbr
