/*
 * Keeps a short history of finished jobs in memory and mirrors it to a JSON file. A start is held
 * by job id until its end arrives; the two then become one entry at the front of the list, which
 * is saved before changed() is emitted. The constructor loads the earlier list, accepting the file
 * as a whole or not at all. Failures to read or write are logged and leave the list in memory
 * usable.
 */
#include "recent_jobs.h"

#include "app_log.h"
#include "file_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <chrono>

namespace qbr {

namespace {

// Starts are forgotten past this many unfinished jobs: an engine never runs that many at once,
// so the oldest are reports whose end was lost with their run.
constexpr std::size_t maxRunning = 64;

qint64 millis(Date date) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

Date fromMillis(qint64 ms) { return Date(std::chrono::milliseconds(ms)); }

QJsonObject toJson(const RecentJob& job) {
    // The id is written as text because a JSON number is read back as a double, which cannot hold
    // every 64-bit integer above 2^53.
    QJsonObject object{
        {"id", QString::number(job.id)},
        {"kind", job.kind},
        {"lane", job.lane},
        {"started", QDateTime::fromMSecsSinceEpoch(millis(job.started), Qt::UTC).toString(Qt::ISODateWithMs)},
        {"seconds", job.seconds},
        {"exitCode", job.exitCode},
    };
    if (job.error) object.insert("error", *job.error);
    return object;
}

// Strict inverse of toJson(): a missing field or one of the wrong type gives no job. Only the
// error may be absent, as toJson() omits it when there is none.
std::optional<RecentJob> fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value("id"), kind = object.value("kind"), lane = object.value("lane"),
                     started = object.value("started"), seconds = object.value("seconds"),
                     exitCode = object.value("exitCode"), error = object.value("error");
    if (!id.isString() || !kind.isString() || !lane.isString() || !started.isString() || !seconds.isDouble() ||
        !exitCode.isDouble() || !(error.isUndefined() || error.isString())) {
        return std::nullopt;
    }
    bool idOk = false;
    RecentJob job;
    job.id = id.toString().toLongLong(&idOk);
    const QDateTime when = QDateTime::fromString(started.toString(), Qt::ISODateWithMs);
    const double code = exitCode.toDouble();
    // Negative durations are refused, and so is an exit code with a fraction: 1.5 becomes 1 as an
    // integer and no longer compares equal.
    if (!idOk || !when.isValid() || !(seconds.toDouble() >= 0) || code != double(std::int32_t(code))) return std::nullopt;
    job.kind = kind.toString();
    job.lane = lane.toString();
    job.started = fromMillis(when.toMSecsSinceEpoch());
    job.seconds = seconds.toDouble();
    job.exitCode = std::int32_t(code);
    if (error.isString()) job.error = error.toString();
    return job;
}

}  // namespace

// Loading happens before anyone can connect to changed(), so it emits nothing; read jobs() for the
// initial list.
RecentJobs::RecentJobs(QString filePath, QObject* parent) : QObject(parent), filePath_(std::move(filePath)) { load(); }

QString RecentJobs::standardPath() {
    return QString::fromStdString((FileLog::defaultDirectory() / "recent-jobs.json").string());
}

void RecentJobs::jobStarted(std::int64_t id, const QString& lane, const QString& kind, Date at) {
    // A repeated id replaces the earlier start. The map is ordered by id, so the trimming below
    // drops the smallest id first: a 65th start removes the lowest of the 65.
    running_[id] = Start{lane, kind, at};
    while (running_.size() > maxRunning) running_.erase(running_.begin());
}

void RecentJobs::jobFinished(std::int64_t id, const QString& lane, std::int32_t exitCode,
                             const std::optional<QString>& error, Date at) {
    RecentJob job;
    job.id = id;
    job.lane = lane;
    // Stands when no start is known: the job then has zero seconds and an empty kind.
    job.started = at;
    job.exitCode = exitCode;
    if (auto found = running_.find(id); found != running_.end()) {
        job.kind = found->second.kind;
        job.started = found->second.at;
        // The clock may have been set back during the job. A negative duration must not be saved,
        // since fromJson() would refuse it and load() would then drop the whole file.
        job.seconds = std::max(0.0, secondsBetween(found->second.at, at));
        running_.erase(found);
    }
    // An empty error text counts as no error.
    if (error && !error->isEmpty()) job.error = error->left(maxErrorLength);
    jobs_.insert(jobs_.begin(), std::move(job));
    if (jobs_.size() > capacity) jobs_.resize(capacity);
    save();
    emit changed();
}

void RecentJobs::load() {
    if (filePath_.isEmpty()) return;
    QFile file(filePath_);
    if (!file.exists()) return;
    const auto ignore = [this](const QString& why) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[RecentJobs] ignoring %1: %2").arg(filePath_, why));
    };
    // The size is checked before reading so that a huge file is never pulled into memory.
    if (file.size() > maxFileBytes) return ignore(QStringLiteral("larger than %1 bytes").arg(maxFileBytes));
    if (!file.open(QIODevice::ReadOnly)) return ignore(file.errorString());
    // Read one byte past the limit: the file may have grown since its size was asked.
    const QByteArray bytes = file.read(maxFileBytes + 1);
    if (bytes.size() > maxFileBytes) return ignore(QStringLiteral("larger than %1 bytes").arg(maxFileBytes));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) return ignore(parseError.errorString());
    // A document whose top level is not an object gives an empty object here, so it ends in the
    // same refusal as a missing list.
    const QJsonValue list = document.object().value("jobs");
    if (!list.isArray()) return ignore(QStringLiteral("no list of jobs"));
    std::vector<RecentJob> jobs;
    for (const QJsonValue& entry : list.toArray()) {
        std::optional<RecentJob> job = fromJson(entry);
        // One bad entry rejects the whole file. The jobs gather in a local list, so jobs_ stays
        // empty until everything has passed.
        if (!job) return ignore(QStringLiteral("an entry is not a job"));
        // Entries past capacity are still checked but not kept; as the file is newest first, the
        // oldest are the ones left out.
        if (jobs.size() < capacity) jobs.push_back(std::move(*job));
    }
    jobs_ = std::move(jobs);
}

void RecentJobs::save() const {
    if (filePath_.isEmpty()) return;
    QJsonArray list;
    for (const RecentJob& job : jobs_) list.append(toJson(job));
    const QByteArray bytes = QJsonDocument(QJsonObject{{"jobs", list}}).toJson(QJsonDocument::Indented);
    // Only the user reads what ran on their computer: the folder and the file are theirs alone,
    // as the log beside them is.
    const QString folder = QFileInfo(filePath_).absolutePath();
    // Permissions are set only on a folder created here; one that already exists keeps its own.
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder)) {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // QSaveFile writes a temporary file in the same folder and renames it over the old one on commit.
    QSaveFile file(filePath_);
    // The permissions are narrowed before any content is written, and commit() is reached only
    // after a complete write, so a failure at any step leaves the old file in place.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        AppLog::error(AppLog::lifecycle(),
                      QStringLiteral("[RecentJobs] could not write %1: %2").arg(filePath_, file.errorString()));
    }
}

}  // namespace qbr
