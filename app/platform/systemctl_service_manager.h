#pragma once

#include "service_manager.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qbr {

// The user's systemd instance through its command-line program, `systemctl --user`. isLoaded()
// asks `show -p LoadState,UnitFileState,ActiveState`; disable() asks `disable --now`. A program
// that is not an executable file counts as a manager that cannot be asked; one that cannot start or
// does not finish in time is also logged in the migration category.
//
// Each call runs the program once and blocks while it runs. No mutable state: any thread.
class SystemctlServiceManager final : public ServiceManager {
public:
    // The longest the program may take to answer before it counts as not answering.
    static constexpr int timeoutMs = 30000;

    // The application passes "/usr/bin/systemctl"; tests a script in its place.
    explicit SystemctlServiceManager(QString program);

    bool isLoaded(const QString& unit) const override;
    int disable(const QString& unit) const override;

private:
    // Runs the program with "--user" and `arguments`: its exit status, or -1 when it could not be
    // asked. Standard error is discarded; standard output is kept in `output` when given.
    int run(const QStringList& arguments, QByteArray* output = nullptr) const;

    const QString program_;
};

}  // namespace qbr
