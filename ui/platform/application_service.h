#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace qbr {

// The running application on the session bus: the name com.qbr.QBRDriver with the
// org.freedesktop.Application interface at /com/qbr/QBRDriver, so that a second launch (or a
// desktop that activates applications over the bus) can ask the running copy to show itself
// instead of starting another. Main thread only.
class ApplicationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // `activate` is what Activate (and Open) do: show the panel.
    explicit ApplicationService(std::function<void()> activate, QObject* parent = nullptr);
    ~ApplicationService() override;

    static QString serviceName();
    static QString objectPath();

    // Takes the name and exports the object; false (and logged) when the bus is not there or the
    // name is taken.
    bool registerOnSessionBus();
    // From a second launch: asks the running copy to show itself. False when no copy answered.
    static bool activateRunningCopy();

public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    std::function<void()> activate_;
    bool registered_ = false;
};

}  // namespace qbr
