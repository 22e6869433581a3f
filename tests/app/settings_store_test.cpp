/*
 * Checks the typed settings that SettingsStore keeps in an INI file. A test usually writes through
 * one store and reads through a freshly opened one, so the value has to pass through QSettings
 * under the right key. Helpers reach around the store to plant raw values or to read the file as
 * text. Further tests cover the signals and log lines of each write, the standard path and the
 * text form of KeepAwakeMode.
 */
#include "settings_store.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace qbr {
namespace {

class SettingsStoreTest : public testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("settings.ini")); }
    // Every call makes a new QSettings on the same temporary file, so the user's own settings are
    // never touched.
    std::unique_ptr<QSettings> defaults() const { return std::make_unique<QSettings>(path(), QSettings::IniFormat); }
    std::unique_ptr<SettingsStore> open() const { return std::make_unique<SettingsStore>(defaults()); }
    // Goes past SettingsStore, so that values its setters would not write can be planted. sync()
    // brings them to the file before the next reader opens it.
    void store(const char* key, const QVariant& value) const {
        auto raw = defaults();
        raw->setValue(QString::fromLatin1(key), value);
        raw->sync();
    }
    QString fileText() const {
        QFile file(path());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll());
    }

    QTemporaryDir dir_;
};

// No file exists yet, so each getter answers with its own default: autoStart and notifications are
// on, the other switches off.
TEST_F(SettingsStoreTest, AFreshInstallReadsTheDefaults) {
    auto settings = open();
    EXPECT_EQ(settings->serverURL(), QString());
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_EQ(settings->keepAwakeMode(), KeepAwakeMode::always);
    EXPECT_TRUE(settings->autoStart());
    EXPECT_FALSE(settings->allowInsecure());
    EXPECT_EQ(settings->pausedUntil(), QString());
    EXPECT_FALSE(settings->pauseOnBattery());
    EXPECT_TRUE(settings->notifications());
}

TEST_F(SettingsStoreTest, WrittenValuesSurviveAReopen) {
    {
        auto settings = open();
        // Each value differs from its default, so a setter that saved nothing would be noticed
        // after the reopen. The block ends the first store before the second is opened.
        settings->setServerURL(QStringLiteral("https://qbr.example"));
        settings->setLaunchAtLogin(true);
        settings->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
        settings->setAutoStart(false);
        settings->setAllowInsecure(true);
        settings->setPausedUntil(QStringLiteral("2026-12-19T14:30:00Z"));
        settings->setPauseOnBattery(true);
        settings->setNotifications(false);
    }
    auto settings = open();
    EXPECT_EQ(settings->pausedUntil(), QStringLiteral("2026-12-19T14:30:00Z"));
    EXPECT_TRUE(settings->pauseOnBattery());
    EXPECT_EQ(settings->serverURL(), QStringLiteral("https://qbr.example"));
    EXPECT_TRUE(settings->launchAtLogin());
    EXPECT_EQ(settings->keepAwakeMode(), KeepAwakeMode::whileJobRuns);
    EXPECT_FALSE(settings->autoStart());
    EXPECT_TRUE(settings->allowInsecure());
    EXPECT_FALSE(settings->notifications());
}

// The switches that are on unless turned off: false survives, a missing key reads as on again.
TEST_F(SettingsStoreTest, OnByDefaultSwitchesKeepFalseAndAMissingKeyTurnsThemBackOn) {
    // Setter and getter are held as member pointers, so one loop runs the same steps for both
    // switches.
    struct Case {
        const char* key;
        void (SettingsStore::*set)(bool);
        bool (SettingsStore::*get)() const;
    } cases[] = {
        {"autoStart", &SettingsStore::setAutoStart, &SettingsStore::autoStart},
        {"notifications", &SettingsStore::setNotifications, &SettingsStore::notifications},
    };
    for (const Case& c : cases) {
        (*open().*c.set)(false);
        // The * applies to the pointer from open() before .* picks the member. The temporary store
        // lives until the end of the full expression, so it outlasts the call.
        EXPECT_FALSE((*open().*c.get)()) << c.key;
        EXPECT_TRUE(fileText().contains(QStringLiteral("%1=false").arg(QLatin1String(c.key)))) << c.key;
        // Removing the key differs from storing false: with nothing to read, the getter falls back
        // to its default, which is on.
        defaults()->remove(QLatin1String(c.key));
        EXPECT_TRUE((*open().*c.get)()) << c.key;
    }
}

// Any stored value other than the exact text falls back to always, including a different case, an
// unknown word and a number.
TEST_F(SettingsStoreTest, OnlyTheExactRawValueReadsAsWhileJobRuns) {
    struct Case {
        QVariant stored;
        KeepAwakeMode mode;
    } cases[] = {
        {QStringLiteral("whileJobRuns"), KeepAwakeMode::whileJobRuns},
        {QStringLiteral("WhileJobRuns"), KeepAwakeMode::always},
        {QStringLiteral("whileJobruns"), KeepAwakeMode::always},
        {QStringLiteral("always"), KeepAwakeMode::always},
        {QStringLiteral("never"), KeepAwakeMode::always},
        {1, KeepAwakeMode::always},
    };
    for (const Case& c : cases) {
        // Overwrites the key of the case before, and the store opened below reads it afresh.
        store("keepAwakeMode", c.stored);
        EXPECT_EQ(open()->keepAwakeMode(), c.mode) << c.stored.toString().toStdString();
    }
}

TEST_F(SettingsStoreTest, KeepAwakeModeIsStoredAsItsRawText) {
    open()->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
    EXPECT_TRUE(fileText().contains(QStringLiteral("keepAwakeMode=whileJobRuns"))) << fileText().toStdString();
    // The default mode is written out like any other, replacing the earlier text instead of
    // removing the key.
    open()->setKeepAwakeMode(KeepAwakeMode::always);
    EXPECT_TRUE(fileText().contains(QStringLiteral("keepAwakeMode=always"))) << fileText().toStdString();
}

TEST_F(SettingsStoreTest, EveryWriteSavesLogsAndNotifiesEvenWithTheSameValue) {
    auto settings = open();
    int autoStartSignals = 0;
    int changes = 0;
    // Connected before the first write, so no signal is missed. Three writes must give three
    // changed signals, but only one of them concerns autoStart.
    QObject::connect(settings.get(), &SettingsStore::autoStartChanged, [&](bool value) {
        EXPECT_TRUE(value);
        ++autoStartSignals;
    });
    QObject::connect(settings.get(), &SettingsStore::changed, [&] { ++changes; });
    // Installed just before the writes, so the captured list starts with the first of them.
    test::LogCapture capture;
    settings->setAutoStart(true);  // already true
    settings->setServerURL(QStringLiteral("https://a.example"));
    settings->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(autoStartSignals, 1);
    EXPECT_EQ(changes, 3);
    // The store is still open here, so the value must have reached the file during the write, not
    // when the store was destroyed.
    EXPECT_TRUE(fileText().contains(QStringLiteral("autoStart=true")));
    EXPECT_EQ(capture.messages("settings"),
              (std::vector<QString>{QStringLiteral("[SettingsStore] autoStart = true"),
                                    QStringLiteral("[SettingsStore] serverURL = https://a.example"),
                                    QStringLiteral("[SettingsStore] keepAwakeMode = whileJobRuns")}));
    EXPECT_EQ(capture.entries().at(0).type, QtDebugMsg);
}

TEST(SettingsStorePath, LivesUnderTheConfigFolder) {
    // The variable belongs to the whole process, so it is put back at the end for the tests that
    // follow. The checks are EXPECT, not ASSERT, because a failed ASSERT would return before that.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/qbr-config-probe");
    EXPECT_EQ(SettingsStore::standardPath(), QStringLiteral("/tmp/qbr-config-probe/QBR Driver/settings.ini"));
    EXPECT_EQ(SettingsStore::standardDefaults()->format(), QSettings::IniFormat);
    // qgetenv() gives a null array for an unset variable but an empty one for a variable set to
    // nothing, so isNull() tells which state to restore.
    if (saved.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", saved);
    }
}

TEST(KeepAwakeMode, RawValuesRoundTripAndOthersGiveNone) {
    // Every mode must come back from its own text. Texts that differ only in case give none, and
    // it is left to the caller to choose a fallback.
    for (KeepAwakeMode mode : allKeepAwakeModes) EXPECT_EQ(keepAwakeModeFromRaw(rawValue(mode)), mode);
    EXPECT_EQ(rawValue(KeepAwakeMode::always), "always");
    EXPECT_EQ(rawValue(KeepAwakeMode::whileJobRuns), "whileJobRuns");
    EXPECT_EQ(allKeepAwakeModes[0], KeepAwakeMode::always);
    EXPECT_EQ(keepAwakeModeFromRaw("Always"), std::nullopt);
    EXPECT_EQ(keepAwakeModeFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace qbr
