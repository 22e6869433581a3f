// The tray application's process entry: the application object, then the delegate's start-up.
#include "app_command_line.h"
#include "app_delegate.h"
#include "app_model.h"
#include "platform/live_app_model.h"
#include "platform/system_log.h"
#include "runtime/process_hardening.h"

#include "base/descriptor_limit.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Answered before Qt looks for a display, so that they work on a headless machine too.
    const qbr::AppCommandLine commandLine = qbr::AppCommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
    case qbr::AppCommandLine::Action::help: std::fputs(qbr::AppCommandLine::usageText().c_str(), stdout); return 0;
    case qbr::AppCommandLine::Action::version: std::fputs(qbr::AppCommandLine::versionText().c_str(), stdout); return 0;
    case qbr::AppCommandLine::Action::mistake:
        std::fprintf(stderr, "qbr-driver-app: %s\nTry 'qbr-driver-app --help' for more information.\n",
                     commandLine.mistake.c_str());
        return 2;
    case qbr::AppCommandLine::Action::run: break;
    }
    // Secrets inherited in the environment must not stay readable in /proc/<pid>/environ by the
    // engine's jobs, which run as the same user; the application takes its own from the keyring.
    // It stays dumpable: the desktop portal refuses every caller whose /proc entry it cannot open
    // (keep-awake would then fall back to logind, which GNOME ignores), and the secrets it holds
    // live in the keyring, which any process of the user may ask anyway. Only the terminal host,
    // which holds its secrets nowhere else, makes itself non-dumpable.
    qbr::ProcessHardening::eraseSecretsFromEnvironment();
    // The engine's LLM jobs may hold more descriptors than the usual soft limit allows; the
    // programs it starts get the usual one back.
    const qbr::DescriptorLimit limit = qbr::raiseDescriptorLimit();
    qbr::SystemLog::routeQtMessages();
    QApplication app(argc, argv);
    // The panel is the only window and it hides all the time; hiding it must not end the app.
    QApplication::setQuitOnLastWindowClosed(false);
    qbr::AppDelegate::Options options;
    options.arguments = QApplication::arguments();
    options.makeModel = [original = limit.original] { return qbr::liveAppModel(original); };
    qbr::AppDelegate delegate(std::move(options));
    if (!delegate.applicationDidFinishLaunching()) return 0;
    return app.exec();
}
