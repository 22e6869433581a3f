/*
 * Checks that starting at login is kept as a desktop autostart entry: written when switched on,
 * removed when switched off, and read back to tell whether it is in force. Most tests use the real
 * manager on a temporary folder and compare the entry file and the captured log lines. The last
 * one carries the real manager's reading of a switched-off entry into the app model on fakes, to
 * show that a start respects it.
 */
#include "login_item_managing.h"
#include "model_on_fakes.h"
#include "noop_login_item_manager.h"
#include "platform/login_item_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace qbr {
namespace {

// A file that cannot be opened reads as an empty string, so the content checks on it fail plainly.
QString readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Does not create parent folders, so the target folder must already exist.
void writeAll(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

TEST(LoginItemManager, OnOffOnAgainWritesAndRemovesTheAutostartEntry) {
    QTemporaryDir dir;
    test::LogCapture log;
    // The autostart subfolder does not exist yet, so switching on has to create it. The program
    // path contains a space on purpose, to exercise quoting.
    LoginItemManager manager(dir.path() + "/autostart", "/opt/QBR Driver/bin/qbr-driver-app", "com.qbr.QBRDriver");
    EXPECT_FALSE(manager.isEnabled());

    manager.setEnabled(true);
    EXPECT_TRUE(manager.isEnabled());
    const QString entry = readAll(manager.entryPath());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    // Exec is a command line, where an unquoted space would split the path into two arguments.
    // TryExec is a plain path and therefore carries no quotes.
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/QBR Driver/bin/qbr-driver-app\"\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nTryExec=/opt/QBR Driver/bin/qbr-driver-app\n")) << entry.toStdString();

    manager.setEnabled(false);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(QFile::exists(manager.entryPath()));
    manager.setEnabled(false);  // nothing to remove is not a failure

    manager.setEnabled(true);
    EXPECT_TRUE(manager.isEnabled());
    // Four calls give four lines: the repeated switch-off is logged as well, although there was
    // nothing left to remove.
    EXPECT_EQ(log.messages("loginItem"),
              (std::vector<QString>{"[LoginItem] enabled", "[LoginItem] disabled", "[LoginItem] disabled",
                                    "[LoginItem] enabled"}));
}

TEST(LoginItemManager, StatusFollowsTheEntrysHiddenAndGnomeKeys) {
    QTemporaryDir dir;
    LoginItemManager manager(dir.path(), "/usr/bin/qbr-driver-app", "com.qbr.QBRDriver");
    // An entry is on unless its own [Desktop Entry] group says otherwise: Hidden=true in another
    // group has no effect, and a missing key means on. Spaces around = are accepted.
    struct Case { const char* text; bool enabled; } cases[] = {
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled = true\n", true},
        {"[Other Group]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
    };
    for (const auto& c : cases) {
        writeAll(manager.entryPath(), c.text);
        EXPECT_EQ(manager.isEnabled(), c.enabled) << c.text;
        // Every entry that is there but not enabled was marked off by the desktop's switch.
        EXPECT_EQ(manager.isSwitchedOff(), !c.enabled) << c.text;
    }
    QFile::remove(manager.entryPath());
    EXPECT_EQ(manager.status(), LoginItemManager::Status::notRegistered);
    EXPECT_FALSE(manager.isSwitchedOff()) << "a missing entry was lost, not switched off";
}

TEST(LoginItemManager, AFolderThatCannotBeMadeIsLoggedAsARegisterFailure) {
    QTemporaryDir dir;
    // A regular file sits where a parent folder is needed, so the autostart folder cannot be
    // created beneath it.
    writeAll(dir.path() + "/file", "x");
    test::LogCapture log;
    LoginItemManager manager(dir.path() + "/file/autostart", "/usr/bin/qbr-driver-app", "com.qbr.QBRDriver");
    manager.setEnabled(true);
    EXPECT_FALSE(manager.isEnabled());
    ASSERT_EQ(log.messages("loginItem").size(), 1u);
    EXPECT_TRUE(log.messages("loginItem")[0].startsWith("[LoginItem] register failed: "));
}

TEST(LoginItemManager, AnEntryThatCannotBeRemovedIsLoggedAsAnUnregisterFailureOnly) {
    QTemporaryDir dir;
    LoginItemManager manager(dir.path(), "/usr/bin/qbr-driver-app", "com.qbr.QBRDriver");
    // A folder with something in it where the entry belongs cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(manager.entryPath() + "/inner"));
    test::LogCapture log;
    manager.setEnabled(false);
    const auto lines = log.messages("loginItem");
    // Exactly one line is expected, so a failed removal must not also be reported as disabled.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith("[LoginItem] unregister failed: ")) << lines[0].toStdString();
    EXPECT_EQ(log.find(lines[0])->type, QtCriticalMsg);
}

TEST(NoopLoginItemManager, RemembersWithoutTouchingAnything) {
    test::LogCapture log;
    NoopLoginItemManager manager;
    manager.setEnabled(true);
    EXPECT_TRUE(manager.isEnabled());
    // Unlike the real manager, this one writes no log line when switched.
    EXPECT_TRUE(log.entries().empty());
}

// The desktop's autostart switch writes Hidden=true into the entry: that is the user switching
// it off, which the next start must not undo by writing the entry again.
TEST(LoginItemAtStart, AnEntrySwitchedOffInTheDesktopStaysOffAndTheSettingFollows) {
    QTemporaryDir dir;
    LoginItemManager desktop(dir.path(), "/usr/bin/qbr-driver-app", "com.qbr.QBRDriver");
    writeAll(desktop.entryPath(), "[Desktop Entry]\nExec=/usr/bin/qbr-driver-app\nHidden=true\n");

    test::ModelOnFakes fakes;
    // The setting and the switched-off answer have to be in place before model() is called,
    // because the start-up handling is expected to have used them by the time it returns. Setting
    // it this early reaches no login item, as the empty call list shows.
    fakes.settings->setLaunchAtLogin(true);
    fakes.loginItems->switchedOff = desktop.isSwitchedOff();
    fakes.model();
    EXPECT_TRUE(fakes.loginItems->calls.empty()) << "neither registered again nor removed";
    EXPECT_FALSE(fakes.settings->launchAtLogin());
    EXPECT_TRUE(desktop.isSwitchedOff());

    // Ticking it again in the panel is the user switching it back on.
    fakes.settings->setLaunchAtLogin(true);
    // The list holds a single true, so this change alone reached the login item.
    EXPECT_EQ(fakes.loginItems->calls, std::vector<bool>{true});
}

}  // namespace
}  // namespace qbr
