// The tray application's process entry: the application object, then the delegate's start-up.
#include "app_command_line.h"
#include "app_delegate.h"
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
    // The engine's jobs run as the same user: none of them may read this process's memory, nor
    // secrets it inherited in its environment (it takes its own from the keyring).
    qbr::ProcessHardening::forbidInspection();
    qbr::ProcessHardening::eraseSecretsFromEnvironment();
    // The engine's LLM jobs may hold more descriptors than the usual soft limit allows.
    qbr::raiseDescriptorLimit();
    qbr::SystemLog::routeQtMessages();
    QApplication app(argc, argv);
    // The panel is the only window and it hides all the time; hiding it must not end the app.
    QApplication::setQuitOnLastWindowClosed(false);
    qbr::AppDelegate::Options options;
    options.arguments = QApplication::arguments();
    qbr::AppDelegate delegate(std::move(options));
    if (!delegate.applicationDidFinishLaunching()) return 0;
    return app.exec();
}
