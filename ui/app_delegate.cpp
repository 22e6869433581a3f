#include "app_delegate.h"

#include "app_info.h"
#include "app_log.h"
#include "app_model.h"
#include "driver_supervisor.h"
#include "instance_lock.h"
#include "keep_awake_controller.h"
#include "menu_bar_controller.h"
#include "notifier.h"
#include "platform/application_service.h"
#include "platform/desktop_notifications.h"
#include "platform/live_app_model.h"
#include "termination_signals.h"

#include "generated/protocol.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace qbr {

AppDelegate::AppDelegate(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (!options_.makeModel) options_.makeModel = [] { return liveAppModel(); };
    if (!options_.exit) options_.exit = [](int status) { QCoreApplication::exit(status); };
    if (options_.lockDirectory.isEmpty()) options_.lockDirectory = InstanceLock::defaultDirectory();
    if (!options_.showRunningCopy) options_.showRunningCopy = &ApplicationService::activateRunningCopy;
    if (!options_.makeNotifications) {
        options_.makeNotifications = [] { return std::make_unique<DesktopNotifications>(); };
    }
}

AppDelegate::~AppDelegate() {
    // The views go before the model they show.
    service_.reset();
    notifier_.reset();
    notifications_.reset();
    menuBar_.reset();
    model_.reset();
}

bool AppDelegate::applicationDidFinishLaunching() {
    AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] QBR Driver %1 starting (protocol %2, driver %3)")
                                          .arg(AppInfo::version())
                                          .arg(DRIVER_PROTOCOL)
                                          .arg(QString::fromUtf8(DRIVER_VERSION)));
    if (anotherCopyRuns()) return false;
    becomeTrayApplication();
    if (options_.handleSignals) quitOnSignals();

    model_ = options_.makeModel();
    menuBar_ = std::make_unique<MenuBarController>(
        *model_, [this] { requestTerminate(); }, [] { return std::chrono::system_clock::now(); });
    notifications_ = options_.makeNotifications();
    notifier_ = std::make_unique<Notifier>(*model_, *notifications_, [self = QPointer<AppDelegate>(this)] {
        if (self) self->showPanel();
    });
    if (options_.serveOnSessionBus) takeSessionBusName();

    // What follows the start depends on the secrets, which the keyring hands over when it answers;
    // the event loop (and Quit) runs meanwhile.
    model_->didLaunch([self = QPointer<AppDelegate>(this)](bool showPopover) {
        if (!self || !self->model_ || self->terminating_) return;
        self->scheduleLaunchActions(showPopover);
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] launched (configured: %1, popover: %2)")
                                              .arg(self->model_->isConfigured() ? "true" : "false")
                                              .arg(showPopover ? "true" : "false"));
    });
    return true;
}

bool AppDelegate::anotherCopyRuns() {
    lock_ = std::make_unique<InstanceLock>(options_.lockDirectory);
    if (!lock_->anotherInstanceRunning()) return false;
    AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppDelegate] another instance is running — terminating this one"));
    lock_.reset();
    // Started again from the menu or a launcher: the user wants to see the running copy, which
    // may have no tray icon to click.
    if (options_.showRunningCopy()) {
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] asked the running copy to show itself"));
    }
    terminating_ = true;
    terminated_ = true;
    options_.exit(0);
    return true;
}

// No taskbar entry and no main window: the tray icon and its panel (a tool window kept out of
// the taskbar) are all there is, and closing the panel must not end the application.
void AppDelegate::becomeTrayApplication() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) return;
    app->setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(AppInfo::bundleID());
    // What a StatusNotifierItem host shows as the item's title (Qt gives it the application's
    // name); no path of the application derives from it.
    QCoreApplication::setApplicationName(QStringLiteral("QBR Driver"));
    // The window's icon where it is an ordinary window: the installed one, else the bundled copy.
    QGuiApplication::setWindowIcon(QIcon::fromTheme(AppInfo::bundleID(), QIcon(QStringLiteral(":/app/com.qbr.QBRDriver.svg"))));
}

void AppDelegate::quitOnSignals() {
    signals_ = std::make_unique<TerminationSignals>();
    connect(signals_.get(), &TerminationSignals::received, this, [this](int signalNumber) {
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] signal %1 received — quitting").arg(signalNumber));
        requestTerminate();
    });
}

// A later launch asks for this name to have the panel shown instead of starting a second copy.
void AppDelegate::takeSessionBusName() {
    service_ = std::make_unique<ApplicationService>([self = QPointer<AppDelegate>(this)] {
        if (self) self->showPanel();
    });
    service_->registerOnSessionBus();
}

void AppDelegate::showPanel() {
    if (menuBar_ && !terminating_) menuBar_->showPopover();
}

// The headless import and the panel of an app that is not set up, each a moment after the start.
void AppDelegate::scheduleLaunchActions(bool showPopover) {
    QPointer<AppDelegate> self(this);
    if (options_.arguments.contains(QStringLiteral("-QBRImportLegacy")) && !model_->isConfigured()) {
        QTimer::singleShot(importDelayMs, this, [self] {
            if (self && self->model_ && !self->terminating_) self->model_->importLegacyHeadless();
        });
    }
    if (showPopover) {
        QTimer::singleShot(popoverDelayMs, this, [self] {
            if (self && self->menuBar_ && !self->terminating_) self->menuBar_->showPopover();
        });
    }
}

void AppDelegate::requestTerminate() {
    if (terminating_) return;
    terminating_ = true;
    DriverSupervisor* supervisor = model_ ? &model_->supervisor() : nullptr;
    if (supervisor == nullptr ||
        (!supervisor->hasRun() && supervisor->state().kind() != DriverSupervisor::State::Kind::backoff)) {
        terminate();
        return;
    }
    AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] quit requested — stopping the driver first"));
    QPointer<AppDelegate> self(this);
    supervisor->stop(stopTimeout, [self] {
        if (!self) return;
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] driver stopped — terminating"));
        self->terminate();
    });
}

void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (menuBar_) menuBar_->hidePopover();
    applicationWillTerminate();
    options_.exit(0);
}

void AppDelegate::applicationWillTerminate() {
    if (model_) model_->keepAwake().terminate();
    AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] terminated"));
}

}  // namespace qbr
