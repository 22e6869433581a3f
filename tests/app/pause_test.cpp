/*
 * Checks pausing in two layers: the pure date and text functions of PauseSchedule, then a
 * PauseController that runs on a ManualClock and a settings file in a temporary folder. Schedule
 * tests pass the time and the zone in as arguments, so neither the machine's clock nor its zone
 * plays a part. Controller tests start or store a pause, move the clock by hand and then read the
 * state, the title, the stored text and the recorded signals. A restart is played by making
 * another controller, which shares only the clock and the file with the one before.
 */
#include "manual_clock.h"
#include "pause_controller.h"
#include "pause_schedule.h"
#include "qstring_printer.h"
#include "settings_store.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

#include <memory>
#include <vector>

namespace qbr {
namespace {

// The text must end in Z, or Qt would read it as local time. EXPECT is used because ASSERT cannot
// stand in a function that returns a value, so a bad date is reported and the test runs on.
Date at(const char* isoUtc) {
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(isoUtc), Qt::ISODate);
    EXPECT_TRUE(date.isValid()) << isoUtc;
    return Date{std::chrono::milliseconds(date.toMSecsSinceEpoch())};
}

// The way back from at(): converting to UTC puts the Z at the end, and Qt::ISODate leaves out the
// milliseconds, so results compare directly with the texts in the tables.
QString iso(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODate);
}

// The day is counted in the given zone. In June Berlin is two hours ahead of UTC, so 21:59Z is
// 23:59 on the 10th and gives 08:00 on the 11th, which is 06:00Z. On 28 March the evening is one
// hour ahead but the next morning two, so 08:00 is 06:00Z; the evening's offset would give 07:00Z.
TEST(PauseSchedule, TomorrowMorningIsEightOClockOnTheNextLocalDay) {
    struct Case {
        const char* zone;
        const char* now;       // UTC
        const char* expected;  // UTC
    } cases[] = {
        // An ordinary day, in the morning and late in the evening.
        {"Europe/Berlin", "2026-06-10T07:00:00Z", "2026-06-11T06:00:00Z"},
        {"Europe/Berlin", "2026-06-10T21:59:00Z", "2026-06-11T06:00:00Z"},
        // Just past local midnight it is already the next day: 08:00 of the day after.
        {"Europe/Berlin", "2026-06-10T22:30:00Z", "2026-06-12T06:00:00Z"},
        // The night the clocks go forward (29 March) and back (25 October): the offset of the
        // morning counts, not the evening's.
        {"Europe/Berlin", "2026-03-28T20:00:00Z", "2026-03-29T06:00:00Z"},
        {"Europe/Berlin", "2026-10-24T20:00:00Z", "2026-10-25T07:00:00Z"},
        {"America/New_York", "2026-03-08T03:00:00Z", "2026-03-08T12:00:00Z"},
        // Month and year ends, and a leap day.
        {"Europe/Berlin", "2026-01-31T12:00:00Z", "2026-02-01T07:00:00Z"},
        {"Europe/Berlin", "2026-04-30T12:00:00Z", "2026-05-01T06:00:00Z"},
        {"America/New_York", "2026-12-31T20:00:00Z", "2027-01-01T13:00:00Z"},
        {"Asia/Tokyo", "2028-02-28T12:00:00Z", "2028-02-28T23:00:00Z"},
        // In UTC the local day is the UTC day.
        {"UTC", "2026-02-28T23:59:59Z", "2026-03-01T08:00:00Z"},
    };
    for (const auto& c : cases) {
        const QTimeZone zone(c.zone);
        // A zone absent from the system's time zone data ends the test here, rather than as a
        // wrong date further down.
        ASSERT_TRUE(zone.isValid()) << c.zone;
        EXPECT_EQ(iso(PauseSchedule::tomorrowMorning(at(c.now), zone)), QString::fromLatin1(c.expected))
            << c.zone << " " << c.now;
    }
}

TEST(PauseSchedule, StoredFormRoundTripsAndRejectsOtherText) {
    // The three states a stored pause can have: none, one without an end, and one with an end.
    const std::optional<Pause> pauses[] = {std::nullopt, Pause{}, Pause{at("2026-12-19T14:30:00Z")}};
    for (const auto& pause : pauses) {
        EXPECT_EQ(PauseSchedule::fromStored(PauseSchedule::stored(pause)), pause) << PauseSchedule::stored(pause).toStdString();
    }
    EXPECT_EQ(PauseSchedule::stored(Pause{}), QStringLiteral("untilResumed"));
    EXPECT_EQ(PauseSchedule::stored(Pause{at("2026-12-19T14:30:00Z")}), QStringLiteral("2026-12-19T14:30:00Z"));
    // The match is exact, so a small r in "untilresumed" is enough to refuse it. The last text has
    // the shape of a date but names month 13.
    for (const char* text : {"", "soon", "untilresumed", "2026-13-40T99:00:00Z"}) {
        EXPECT_EQ(PauseSchedule::fromStored(QString::fromLatin1(text)), std::nullopt) << text;
    }
}

// Both times are turned into local days before they are compared. Berlin is one hour ahead in
// December, so 07:00Z on the 20th reads as 08:00 tomorrow, and the 22nd, three days on, gets its
// weekday and date.
TEST(PauseSchedule, UntilTextNamesTheDayOnlyWhenItIsNotToday) {
    const QTimeZone berlin("Europe/Berlin");
    const Date now = at("2026-12-19T10:00:00Z");  // 11:00 in Berlin
    EXPECT_EQ(PauseSchedule::untilText(at("2026-12-19T13:30:00Z"), now, berlin), QStringLiteral("14:30"));
    EXPECT_EQ(PauseSchedule::untilText(at("2026-12-20T07:00:00Z"), now, berlin), QStringLiteral("tomorrow 08:00"));
    EXPECT_EQ(PauseSchedule::untilText(at("2026-12-22T07:00:00Z"), now, berlin), QStringLiteral("Tue 22 Dec 08:00"));
}

// The folder is declared first and so destroyed last, after the settings that write into it. The
// signal records belong to the fixture and run on across all controllers of one test.
class PauseControllerTest : public testing::Test {
protected:
    std::shared_ptr<SettingsStore> openSettings() const {
        return std::make_shared<SettingsStore>(
            std::make_unique<QSettings>(dir_.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
    }
    // Each call opens the file anew and points settings at the new store, so a test reads what the
    // latest controller uses. The slots are connected after the constructor has returned, so seen
    // and ended hold only what is signalled from then on.
    std::unique_ptr<PauseController> make() {
        settings = openSettings();
        auto pause = std::make_unique<PauseController>(settings, clock, [] { return QTimeZone("Europe/Berlin"); });
        QObject::connect(pause.get(), &PauseController::pausedChanged, [this](bool paused) { seen.push_back(paused); });
        QObject::connect(pause.get(), &PauseController::pauseEnded, [this] { ++ended; });
        return pause;
    }

    QTemporaryDir dir_;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-12-19T10:00:00Z"));
    std::shared_ptr<SettingsStore> settings;
    std::vector<bool> seen;  // pausedChanged, in order
    int ended = 0;
};

// The clock starts at 10:00Z, so the hour ends at 11:00Z, which the title shows as 12:00 in
// Berlin. After 3599 seconds one is still left; the next one ends the pause and clears the stored
// text.
TEST_F(PauseControllerTest, AnHoursPauseEndsByItselfWithOneTimer) {
    auto pause = make();
    pause->pauseFor(PauseSchedule::oneHour);
    EXPECT_TRUE(pause->paused());
    EXPECT_EQ(pause->title(), QStringLiteral("Paused until 12:00"));
    EXPECT_EQ(settings->pausedUntil(), QStringLiteral("2026-12-19T11:00:00Z"));
    EXPECT_EQ(clock->pendingCount(), 1u);

    clock->advance(3599);
    EXPECT_TRUE(pause->paused());
    EXPECT_EQ(ended, 0);
    clock->advance(1);
    EXPECT_FALSE(pause->paused());
    EXPECT_EQ(pause->title(), QString());
    EXPECT_EQ(settings->pausedUntil(), QString());
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(PauseControllerTest, AClockThatJumpsIsReadAgainAtTheTimerAndAtWake) {
    // A suspend past the end: the timer has not counted the sleep, the wake finds the pause over.
    auto pause = make();
    pause->pauseFor(PauseSchedule::oneHour);
    // jump() moves the time without running timers: it is now 12:00Z, past the end at 11:00Z, and
    // the pause still stands until recheck() compares the two.
    clock->jump(2 * 3600);
    EXPECT_TRUE(pause->paused());
    pause->recheck();
    EXPECT_FALSE(pause->paused());
    EXPECT_EQ(ended, 1);

    // A clock set back: the timer fires on time, finds the end still ahead and waits for the rest.
    pause->pauseFor(PauseSchedule::oneHour);
    // The second pause runs from 12:00Z to 13:00Z. Set back to 11:30Z and moved on an hour, the
    // clock reads 12:30Z when the timer fires, so 1800 seconds remain and one new timer waits for
    // them.
    clock->jump(-1800);
    clock->advance(3600);
    EXPECT_TRUE(pause->paused());
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(1800);
    EXPECT_FALSE(pause->paused());
    EXPECT_EQ(ended, 2);
}

TEST_F(PauseControllerTest, APauseOutlivesARestartUnlessItEndedMeanwhile) {
    // The controller is a temporary and is gone at the end of this statement; only the settings
    // file carries the pause over to the next one.
    make()->pauseUntilTomorrow();
    auto reopened = make();
    EXPECT_TRUE(reopened->paused());
    EXPECT_EQ(reopened->userPause(), (Pause{at("2026-12-20T07:00:00Z")}));
    EXPECT_EQ(reopened->title(), QStringLiteral("Paused until tomorrow 08:00"));
    EXPECT_EQ(clock->pendingCount(), 1u);
    // Ends this controller before others are made, so that no two act on the same clock and file
    // at once.
    reopened.reset();

    make()->pauseUntilResumed();
    EXPECT_TRUE(make()->paused());
    EXPECT_EQ(make()->title(), QStringLiteral("Paused"));

    // No controller is alive at this point, so the text waits in the file until the next make()
    // reads it, finds the end passed and clears it.
    settings->setPausedUntil(QStringLiteral("2026-12-19T09:59:00Z"));  // a minute ago
    auto after = make();
    EXPECT_FALSE(after->paused());
    EXPECT_EQ(settings->pausedUntil(), QString());
    EXPECT_EQ(ended, 0);
}

TEST_F(PauseControllerTest, TheBatteryPausesOnlyWhenAskedAndResumeOverridesItUntilMains) {
    auto pause = make();
    pause->setOnBattery(true);
    EXPECT_FALSE(pause->paused());  // off by default
    // The controller already knows it is on battery, so turning the setting on pauses at once,
    // with no further call to setOnBattery().
    settings->setPauseOnBattery(true);
    EXPECT_TRUE(pause->paused());
    EXPECT_TRUE(pause->pausedOnBattery());
    EXPECT_EQ(pause->title(), QStringLiteral("Paused on battery"));
    pause->setOnBattery(false);
    EXPECT_FALSE(pause->paused());

    pause->setOnBattery(true);
    // Resuming lifts the battery pause only for this spell on battery. Going back to mains ends
    // the override, so the next switch to battery pauses again.
    pause->resume();
    EXPECT_FALSE(pause->paused());
    pause->setOnBattery(false);
    pause->setOnBattery(true);
    EXPECT_TRUE(pause->paused());
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, true}));

    // The user's pause stays over mains power.
    pause->pauseUntilResumed();
    // Both reasons to pause hold before this call. Mains power takes away only the battery one,
    // and the title falls back to that of the user's pause.
    pause->setOnBattery(false);
    EXPECT_TRUE(pause->paused());
    EXPECT_EQ(pause->title(), QStringLiteral("Paused"));
}

}  // namespace
}  // namespace qbr
