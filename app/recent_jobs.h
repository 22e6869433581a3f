#pragma once

#include "clock.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qbr {

// One finished job as the panel lists it. Only what says which job it was and how it went: never
// its program, its lines or its files.
struct RecentJob {
    std::int64_t id = 0;
    QString kind;
    QString lane;
    Date started{};
    double seconds = 0;  // how long it ran
    std::int32_t exitCode = 0;
    std::optional<QString> error;
    bool operator==(const RecentJob&) const = default;
};

// The last `capacity` finished jobs, newest first, kept across restarts in one JSON file that is
// replaced whole (written beside it, then renamed over it) after every finished job, so a crash
// leaves the old list or the new one, never half of either. A file that cannot be read, is not
// the list, or is larger than `maxFileBytes` is logged and ignored: the list starts empty and the
// next job overwrites it. A store without a path keeps the list in memory only.
//
// Fed with the engine's job reports, already on the main thread. Main thread only.
class RecentJobs : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t capacity = 20;
    static constexpr qint64 maxFileBytes = 64 * 1024;
    // An error longer than this is cut, so one verbose failure cannot crowd out the list.
    static constexpr qsizetype maxErrorLength = 300;

    explicit RecentJobs(QString filePath = {}, QObject* parent = nullptr);

    // "recent-jobs.json" in the application's state folder, beside its log.
    static QString standardPath();

    // A job began at `at`; remembered until it finishes.
    void jobStarted(std::int64_t id, const QString& lane, const QString& kind, Date at);
    // A job ended at `at`: it goes first in the list, which loses its oldest entry past capacity,
    // and the file is written. A job whose start was not seen (reported to an earlier copy of the
    // application, say) counts as started when it ended, of no kind.
    void jobFinished(std::int64_t id, const QString& lane, std::int32_t exitCode, const std::optional<QString>& error,
                     Date at);

    const std::vector<RecentJob>& jobs() const { return jobs_; }
    const QString& filePath() const { return filePath_; }

signals:
    void changed();

private:
    struct Start {
        QString lane;
        QString kind;
        Date at;
    };

    void load();
    void save() const;

    // Fixed after construction.
    const QString filePath_;

    std::vector<RecentJob> jobs_;            // newest first, at most capacity
    std::map<std::int64_t, Start> running_;  // started, not finished, by job id
};

}  // namespace qbr
