#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace qbr {

class AppModel;
class ApplicationService;
class InstanceLock;
class MenuBarController;
class NotificationSender;
class Notifier;
class TerminationSignals;

// The application's start and end. Start-up, in order: log the versions; when another copy runs
// (a lock in the runtime folder), ask it over the session bus to show its panel and end at once;
// build the model and the menu bar (the tray icon and its panel, kept out of the taskbar, or an
// ordinary window where there is no tray) and the notifier; take the name that a later launch asks; let the model
// start the driver; with "-QBRImportLegacy" import
// the Terminal driver 0.5 s later when not configured; open the panel 0.4 s after the start when
// the app is not set up.
//
// Quitting — the Quit button, the menu, or SIGTERM, SIGINT or SIGHUP from the session — stops the
// driver first when a run or a backoff exists, waiting at most as long as the supervisor's stop
// limit (75 s, after which a stuck run is drained), then releases the keep-awake assertion and ends
// the event loop. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The process's arguments ("-QBRImportLegacy" anywhere asks for the headless import).
        QStringList arguments;
        // Where the single-instance lock lives; empty: InstanceLock::defaultDirectory().
        QString lockDirectory;
        // Builds the model; empty: liveAppModel().
        std::function<std::unique_ptr<AppModel>()> makeModel;
        // Ends the event loop with a status; empty: QCoreApplication::exit.
        std::function<void(int)> exit;
        // Whether to turn the session's signals into a quit (tests leave them alone).
        bool handleSignals = true;
        // Whether to take the application's name on the session bus (tests leave the bus alone).
        bool serveOnSessionBus = true;
        // From a second copy: asks the running one to show itself; empty:
        // ApplicationService::activateRunningCopy.
        std::function<bool()> showRunningCopy;
        // Where notifications go; empty: the desktop's notification server.
        std::function<std::unique_ptr<NotificationSender>()> makeNotifications;
    };

    static constexpr double stopTimeout = 75;
    static constexpr int importDelayMs = 500;
    static constexpr int popoverDelayMs = 400;

    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The start-up above. False when another copy runs: this one has asked to end and built nothing.
    bool applicationDidFinishLaunching();
    // A quit request: ends at once when no run and no backoff exists, otherwise after the driver
    // has stopped. Asking again while the driver stops changes nothing.
    void requestTerminate();
    // The last clean-up before the event loop ends: the keep-awake assertion goes at once.
    void applicationWillTerminate();

    AppModel* model() const { return model_.get(); }
    MenuBarController* menuBar() const { return menuBar_.get(); }
    // Tells the desktop of the states that need the user; a click on one opens the panel.
    Notifier* notifier() const { return notifier_.get(); }

private:
    // The start-up's steps. anotherCopyRuns() also ends this copy when it finds one.
    bool anotherCopyRuns();
    void becomeTrayApplication();
    void quitOnSignals();
    void takeSessionBusName();
    void scheduleLaunchActions(bool showPopover);
    // Shows the panel, unless the application is quitting.
    void showPanel();
    void terminate();

    Options options_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<TerminationSignals> signals_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<NotificationSender> notifications_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<ApplicationService> service_;
    bool terminating_ = false;
    bool terminated_ = false;
};

}  // namespace qbr
