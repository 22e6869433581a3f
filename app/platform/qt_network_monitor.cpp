#include "platform/qt_network_monitor.h"

#include "app_log.h"

#include <QNetworkInformation>

namespace qbr {

void QtNetworkMonitor::start() {
    if (started_) return;
    started_ = true;
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        AppLog::debug(AppLog::supervisor(), QStringLiteral("[AppModel] no network reachability backend"));
        return;
    }
    auto* info = QNetworkInformation::instance();
    const auto report = [this](QNetworkInformation::Reachability reachability) {
        emit pathUpdate(reachability == QNetworkInformation::Reachability::Online);
    };
    connect(info, &QNetworkInformation::reachabilityChanged, this, report);
    // The current state first, delivered like every later one: on a later turn of the event loop.
    QMetaObject::invokeMethod(this, [report, info] { report(info->reachability()); }, Qt::QueuedConnection);
}

}  // namespace qbr
