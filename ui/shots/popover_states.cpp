/*
 * Puts the popover into named situations for pictures and for reading its widgets, without a real
 * server or keyring. popoverStates pairs a name with a function that drives the fakes, the model
 * and sometimes the view's own controls until the situation holds. StagedPopover builds the view
 * and panel over one set of fakes, and enter runs such a function, lets pending work settle and
 * then fits the panel to the content. The small helpers build on one another: configured first,
 * then online or stoppedWith.
 */
#include "popover_states.h"

#include "collapsible_group.h"
#include "pair_flow.h"
#include "pairing_start.h"
#include "pause_controller.h"
#include "setup_section.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace qbr::shots {

namespace {

using test::ModelOnFakes;

// The order matters: configure() runs before the server address is replaced, the secrets are
// refreshed before the popover opens, and Setup is folded last. A state that wants it open unfolds
// it afterwards, as key-check-result does.
void configured(ModelOnFakes& fakes, const PopoverValues& values, bool keepManifestServer = false) {
    fakes.egoPath = values.egoPath;
    fakes.configure();
    // The manifest is served only at the fakes' own address; elsewhere the long URL shows.
    if (!keepManifestServer) fakes.settings->setServerURL(values.serverURL);
    fakes.refreshSecrets();
    fakes.openPopover();
    fakes.model().setSetupExpanded(false);
}

// Leaves the driver connected with one finished job (41) and nothing running. Gives null when the
// fakes start no run; states that report more jobs on the run test for that first.
std::shared_ptr<test::FakeRun> online(ModelOnFakes& fakes, const PopoverValues& values, bool keepManifestServer = false) {
    configured(fakes, values, keepManifestServer);
    auto run = fakes.connect(values.username, values.serverVersion);
    if (!run) return run;
    fakes.report(run, [&](DriverObserver& o) {
        o.driverJobStarted(41, values.laneOne, "browser");
        o.driverJobFinished(41, values.laneOne, 0, std::nullopt);
    });
    return run;
}

void stoppedWith(ModelOnFakes& fakes, const PopoverValues& values, ExitReason reason) {
    configured(fakes, values);
    fakes.model().startDriver();
    // The first run ends with `reason`, and the wait lasts until the model has taken it in as
    // stopped. A reason that leads to a backoff needs a different wait, as in backoff-countdown.
    if (auto run = fakes.run(0)) run->finish(std::move(reason));
    fakes.waitForState(ModelOnFakes::Kind::stopped);
}

// An hour of work: jobs on both lanes, one that exited non-zero and one that failed, the
// "Recent jobs" group open.
void recentJobs(ModelOnFakes& fakes, PopoverView& view, const PopoverValues& values) {
    auto run = online(fakes, values);
    if (!run) return;
    struct Job {
        std::int64_t id;
        const std::string& lane;
        const char* kind;
        double seconds;
        std::int32_t exitCode;
        std::optional<std::string> error;
    };
    const Job jobs[] = {
        {42, values.laneOne, "browser", 94, 0, std::nullopt},
        {43, values.laneTwo, "llm", 6, 0, std::nullopt},
        {44, values.laneOne, "browser", 412, 2, std::nullopt},
        {45, values.laneTwo, "llm", 31, 127, values.error},
        {46, values.laneOne, "browser", 1385, 0, std::nullopt},
    };
    for (const Job& job : jobs) {
        // The clock moves before each report, so a job has its own start and end: job 42 starts
        // 240 s in and ends at 334 s, job 43 runs from 574 s to 580 s. In all 5 × 240 s of idle
        // time and 1928 s of work pass, 3128 s or about 52 minutes.
        fakes.clock->advance(240);
        fakes.report(run, [&](DriverObserver& o) { o.driverJobStarted(job.id, job.lane, job.kind); });
        fakes.clock->advance(job.seconds);
        fakes.report(run, [&](DriverObserver& o) { o.driverJobFinished(job.id, job.lane, job.exitCode, job.error); });
    }
    view.recentJobsGroup()->setExpanded(true);
}

void waitingForApproval(ModelOnFakes& fakes, PopoverView& view, const PopoverValues& values) {
    fakes.egoPath = values.egoPath;
    fakes.openPopover();
    // Goes through the section's own field and button, because a typed address lives in the
    // section until an operation succeeds. The object names must match those of the controls:
    // findChild returns null for an unknown name, and the result is used at once.
    view.findChild<QLineEdit*>("serverField")->setText(values.serverURL);
    view.findChild<QPushButton*>("pairButton")->click();
    fakes.settleKeyring();  // the browser opens once the keyring says it can take the token
    // The request is answered with a code and nothing after it, so the pairing stays waiting.
    if (!fakes.pairing->starts.empty()) {
        fakes.pairing->starts[0].completion(PairingStart{"device", "KQ4M-7PZX", "/pair/verify", 600, 5});
    }
}

// The fakes' own store, which stands for the keyring here (the model exists already), holding a
// token, with the server set; none when the fakes were given another store.
std::shared_ptr<MemorySecretStore> keyringWithToken(ModelOnFakes& fakes, const PopoverValues& values) {
    fakes.egoPath = values.egoPath;
    // The cast gives null for a store of another kind, and callers then skip their state. The
    // token is written here, before a caller locks the store or makes it hang.
    auto keyring = std::dynamic_pointer_cast<MemorySecretStore>(fakes.secrets);
    if (!keyring) return nullptr;
    keyring->write("qbr_token_abcd", SecretAccount::driverToken);
    fakes.settings->setServerURL(values.serverURL);
    return keyring;
}

void terminalDriverFound(ModelOnFakes& fakes, const PopoverValues& values, bool setupOpen) {
    fakes.egoPath = values.egoPath;
    fakes.installLegacy("QBR_SERVER_URL=https://127.0.0.1:9\nQBR_DRIVER_TOKEN=qbr_legacy_7f3a\n"
                        "QBR_LLM_API_KEY=sk-legacykey42\n");
    fakes.model().setSetupExpanded(setupOpen);
    fakes.openPopover();
}

}  // namespace

// The values are matched to the fields by position, so a field added in the middle shifts the ones
// after it; longest() has the same order.
PopoverValues PopoverValues::typical() {
    return {"/opt/ego/bin/ego-browser", QStringLiteral("https://127.0.0.1:9"), "2026.09.01", "2026.10.1",
            "alice", "connection refused", "browser:linkedin", "llm:deepseek"};
}

PopoverValues PopoverValues::longest() {
    return {"/home/alexandra.lindqvist/.local/share/ego-lite/ego-browser",
            QStringLiteral("https://127.0.0.1:9/driver-gateway/eu-central-1/automation/qbr-platform"),
            "2026.10.15-beta.3+42",
            "2026.10.15-beta.3+42",
            "alexandra.lindqvist",
            "GET /api/driver/poll -> URLError: <urlopen error [Errno 111] Connection refused> after 3 attempts",
            "browser:linkedin:sales-navigator-eu",
            "llm:deepseek-reasoner"};
}

const std::vector<PopoverState>& popoverStates() {
    // Built on the first call and kept until the program ends, so pointers to entries stay valid.
    // The name is also the PNG file's name and the word that chooses a state, so it must be unique
    // and fit for a file name.
    static const std::vector<PopoverState> states = {
        {"not-set-up",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             fakes.egoPath = values.egoPath;
             fakes.openPopover();
         }},
        {"waiting-for-approval", waitingForApproval},
        {"connecting",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             configured(fakes, values);
             fakes.model().startDriver();
         }},
        {"online-idle", [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) { online(fakes, values); }},
        {"busy-with-lanes",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             auto run = online(fakes, values);
             if (!run) return;
             fakes.report(run, [&](DriverObserver& o) {
                 // Eleven finished jobs, 100 to 110, are reported without a start; with job 41
                 // from online() twelve are done when 112 and 113 begin.
                 for (int i = 0; i < 11; ++i) o.driverJobFinished(100 + i, values.laneOne, 0, std::nullopt);
                 o.driverJobStarted(112, values.laneOne, "browser");
                 o.driverJobStarted(113, values.laneTwo, "llm");
                 o.driverBusyLanesChanged({values.laneOne, values.laneTwo});
             });
         }},
        // A pause for an hour while a job still finishes: no new job is taken.
        {"paused",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             auto run = online(fakes, values);
             if (!run) return;
             fakes.report(run, [&](DriverObserver& o) {
                 o.driverJobStarted(42, values.laneOne, "browser");
                 o.driverBusyLanesChanged({values.laneOne});
             });
             fakes.model().pause().pauseFor(PauseSchedule::oneHour);
         }},
        {"backoff-countdown",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             configured(fakes, values);
             fakes.model().startDriver();
             if (auto run = fakes.run(0)) run->finish(ExitReason::serverUnreachable(values.error));
             fakes.waitForState(ModelOnFakes::Kind::backoff);
         }},
        {"stopped-install-ego",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             stoppedWith(fakes, values, ExitReason::noExecutor(""));
             // configured() set a path and opened the popover with it; now that the path is gone
             // it is opened again.
             fakes.egoPath.reset();
             fakes.openPopover();
         }},
        {"stopped-download-update",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             stoppedWith(fakes, values, ExitReason::outOfDate(""));
         }},
        {"stopped-open-setup",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             stoppedWith(fakes, values, ExitReason::tokenRevoked("HTTP 401"));
         }},
        {"stopped-key-rejected",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             // Stored before stoppedWith, because configured() inside it refreshes the secrets.
             fakes.secrets->write("sk-deepseekk3y9", SecretAccount::llmKey);
             stoppedWith(fakes, values, ExitReason::llmKeyRejected("DeepSeek answered HTTP 401"));
         }},
        {"update-available",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             // The version goes into the JSON unescaped, so it must hold no quote or backslash.
             // The manifest is in place before online(), which here keeps the fakes' own address.
             fakes.serveManifest(R"({"app_version": ")" + values.offeredVersion +
                                 R"(", "dmg_url": "/downloads/qbr-driver.deb"})");
             online(fakes, values, true);
             fakes.model().refreshManifest();
             ModelOnFakes::pump([&] { return fakes.model().updateAvailable(); });
         }},
        // A token stored in a keyring that did not open at login: the start waits for the unlock.
        {"keyring-locked",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             if (const auto keyring = keyringWithToken(fakes, values)) {
                 keyring->setLocked(true);
                 fakes.launch();
             }
         }},
        // A keyring that has not answered yet: the start waits for it.
        {"keyring-reading",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) {
             if (const auto keyring = keyringWithToken(fakes, values)) {
                 keyring->setHanging(true);
                 fakes.model().didLaunch();
                 // Waits until a call is stuck in the store, as none is expected to return while
                 // it hangs.
                 ModelOnFakes::pump([&keyring] { return keyring->hangingCalls() > 0; });
             }
         }},
        {"terminal-driver-found",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) { terminalDriverFound(fakes, values, false); }},
        // What a new user with an older Terminal driver sees at the first start: the banner over the
        // open "Setup", taller than many a laptop's screen.
        {"terminal-driver-found-not-set-up",
         [](ModelOnFakes& fakes, PopoverView&, const PopoverValues& values) { terminalDriverFound(fakes, values, true); }},
        {"recent-jobs", recentJobs},
        {"key-check-result",
         [](ModelOnFakes& fakes, PopoverView& view, const PopoverValues& values) {
             configured(fakes, values);
             fakes.model().setSetupExpanded(true);
             // The section fills its fields from the settings when it is first shown. Settling
             // here lets that happen before the text is typed, so the typed key and address are
             // not overwritten.
             ModelOnFakes::settle();
             view.findChild<QLineEdit*>("serverField")->setText(values.serverURL);
             view.findChild<QLineEdit*>("keyField")->setText("sk-typedkey5c2e");
             view.findChild<QPushButton*>("checkKeyButton")->click();
             ModelOnFakes::pump([&] { return !view.setup()->findChild<QWidget*>("keyResult")->isHidden(); });
         }},
    };
    return states;
}

StagedPopover::StagedPopover(const PopoverState& state, const PopoverValues& values, const QPalette& palette) {
    // Set before the view exists, so the widgets are built with these colours. It changes the
    // whole application, so the last popover staged decides it.
    QApplication::setPalette(palette);
    // Time comes from the fakes' clock, so it moves when a state advances it. The function holds
    // `this`, so the object must stay where it was built.
    view_ = new PopoverView(fakes_.model(), [this] { return fakes_.clock->now(); }, [] {});
    panel_ = std::make_unique<PopoverPanel>(view_);
    panel_->show();
    // As the menu bar does each time the panel opens.
    fakes_.openPopover();
    ModelOnFakes::settle();
    enter(state, values);
    // The focus followed the staging's steps; an opening on this state starts it afresh. Hiding
    // and showing the panel again would do the same, but the platform need not give a window that
    // comes back the activation it had.
    view_->focusFirst();
    ModelOnFakes::settle();
}

// Can be called again on the same popover; the fakes are not reset in between. The new content
// settles first, then the panel takes its size, and the second settle passes that size down before
// anyone measures or draws.
void StagedPopover::enter(const PopoverState& state, const PopoverValues& values) {
    state.prepare(fakes_, *view_, values);
    ModelOnFakes::settle();
    panel_->setContentSize(view_->contentSize());
    ModelOnFakes::settle();
}

// The style's own palette, not the application's, which a StagedPopover replaces. A QApplication
// must exist.
QPalette lightPalette() { return QApplication::style()->standardPalette(); }

QPalette darkPalette() {
    QPalette dark;
    const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8), mid(0x5a, 0x5a, 0x5a);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::Mid, mid);
    dark.setColor(QPalette::Dark, QColor(0x15, 0x15, 0x15));
    dark.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xff));
    dark.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x8a));
    // setColor without a group sets the active, inactive and disabled colours together, so the
    // disabled ones must come last, or the general calls would replace them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Disabled, role, QColor(0x7a, 0x7a, 0x7a));
    }
    return dark;
}

}  // namespace qbr::shots
