// The tray application's process entry: the application object, then the delegate's start-up.
#include "app_delegate.h"
#include "app_model.h"
#include "platform/live_app_model.h"
#include "platform/system_log.h"
#include "runtime/process_hardening.h"

#include "base/descriptor_limit.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The engine's jobs run as the same user: none of them may read this process's memory, nor
    // secrets it inherited in its environment (it takes its own from the keyring).
    qbr::ProcessHardening::forbidInspection();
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
