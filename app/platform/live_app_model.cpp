/*
 * Builds the concrete services, collects them in one AppModel::Services and moves that into a new
 * AppModel. The keyring, wake and network monitors are only constructed here; they subscribe to
 * nothing until their start() is called.
 */
#include "platform/live_app_model.h"

#include "app_info.h"
#include "app_model.h"
#include "file_log.h"
#include "legacy_driver_migration.h"
#include "pairing_client.h"
#include "real_driver_factory.h"
#include "recent_jobs.h"
#include "settings_store.h"
#include "system_clock.h"
#include "update_checker.h"

#include "platform/computer_name.h"
#include "platform/inhibit_power_assertion.h"
#include "platform/keychain_store.h"
#include "platform/login_item_manager.h"
#include "platform/logind_wake_monitor.h"
#include "platform/qt_network_monitor.h"
#include "platform/secret_service_monitor.h"
#include "platform/systemctl_service_manager.h"
#include "platform/upower_monitor.h"
#include "platform/xdg_url_opener.h"

#include "protocol/http.h"

#include <QDir>
#include <QSettings>

namespace qbr {

std::unique_ptr<AppModel> liveAppModel(std::optional<std::uint64_t> childDescriptorLimit) {
    // Not moved into either user below, since the update checker and the pairing client both take
    // it.
    auto session = HttpSession::make();
    AppModel::Services services;
    services.settings = std::make_shared<SettingsStore>(SettingsStore::standardDefaults());
    // The bundle identifier becomes the service attribute of each keyring item. With a different
    // value, read() would no longer find the secrets stored before.
    services.secrets = std::make_shared<KeychainStore>(AppInfo::bundleID().toStdString());
    // The limit is handed on as given, so an absent one stays absent.
    services.factory = std::make_shared<RealDriverFactory>(Timings{}, childDescriptorLimit);
    services.log = std::make_shared<FileLog>(FileLog::defaultDirectory());
    services.loginItems = std::make_shared<LoginItemManager>();
    services.migration = std::make_shared<LegacyDriverMigration>(
        QDir::homePath().toStdString(), std::make_shared<SystemctlServiceManager>(QStringLiteral("/usr/bin/systemctl")));
    services.updateChecker = std::make_shared<UpdateChecker>(session, AppInfo::version());
    services.clock = std::make_shared<SystemClock>();
    services.powerAssertion = std::make_shared<InhibitPowerAssertion>();
    services.pairingService = std::make_shared<PairingClient>(session, AppInfo::clientHeader());
    services.urlOpener = std::make_shared<XdgUrlOpener>();
    // A callable, so the name is asked for when the model invokes it and not during this set-up.
    services.hostName = [] { return ComputerName::current(); };
    services.wakeMonitor = std::make_shared<LogindWakeMonitor>();
    services.powerSource = std::make_shared<UPowerMonitor>();
    services.networkMonitor = std::make_shared<QtNetworkMonitor>();
    services.keyringMonitor = std::make_shared<SecretServiceMonitor>();
    services.recentJobs = std::make_shared<RecentJobs>(RecentJobs::standardPath());
    // The services are given away here and must not be used afterwards.
    return std::make_unique<AppModel>(std::move(services));
}

}  // namespace qbr
