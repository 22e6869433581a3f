#include "recent_jobs_section.h"

#include "app_model.h"
#include "elided_label.h"
#include "popover_controls.h"
#include "recent_job_text.h"
#include "recent_jobs.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qbr {

using TextStyle::Size;
using TextStyle::Tone;

RecentJobsSection::RecentJobsSection(AppModel& model, Now now, QWidget* parent)
    : ModelView(model, parent), now_(std::move(now)) {
    setObjectName("recentJobs");
    list_ = new QVBoxLayout(this);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(6);
    empty_ = PopoverControls::label(QStringLiteral("No jobs yet."), Size::caption, Tone::secondary);
    empty_->setObjectName("recentJobsEmpty");
    list_->addWidget(empty_);
    redraw();
}

void RecentJobsSection::redraw() {
    const std::vector<RecentJob>& jobs = model().recentJobs().jobs();
    const Date now = now_();
    QStringList texts;
    for (const RecentJob& job : jobs) texts << RecentJobText::title(job) << RecentJobText::detail(job, now);
    // Redraws come with every change of the model; the list is rebuilt only when it reads
    // differently (a new job, or a start that gains its date once its day is over).
    if (texts == drawn_ && !entries_.empty()) return;
    drawn_ = texts;
    for (QWidget* entry : entries_) delete entry;
    entries_.clear();
    empty_->setVisible(jobs.empty());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto* entry = new QWidget;
        auto* rows = new QVBoxLayout(entry);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(1);
        // A long lane name is cut, not allowed to widen the column; its tooltip keeps it whole.
        auto* title = new ElidedLabel(Qt::ElideRight);
        TextStyle::apply(title, Size::caption, Tone::primary, true);
        title->setValue(texts[qsizetype(2 * i)]);
        // A job that did not end well reads darker than one that did.
        const bool failed = jobs[i].error || jobs[i].exitCode != 0;
        QLabel* detail = PopoverControls::label(texts[qsizetype(2 * i + 1)], Size::caption2,
                                                failed ? Tone::primary : Tone::secondary, false, true);
        rows->addWidget(title);
        rows->addWidget(detail);
        entry->setAccessibleName(title->text() + QStringLiteral(", ") + detail->text());
        list_->addWidget(entry);
        entries_.push_back(entry);
    }
}

QStringList RecentJobsSection::entryTexts() const {
    QStringList texts;
    for (QWidget* entry : entries_) {
        for (QLabel* label : entry->findChildren<QLabel*>()) texts.append(label->text());
    }
    return texts;
}

}  // namespace qbr
