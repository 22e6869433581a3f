#pragma once

#include "clock.h"
#include "model_view.h"
#include <QStringList>

#include <functional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace qbr {

// The content of the panel's "Recent jobs" group: one entry per finished job, newest first, each
// its kind and lane over when it started, how long it ran and how it ended; "No jobs yet." while
// the list is empty. Plain text only, no control: the group's title is its one keyboard stop.
// Drawn from the model's recent jobs. Main thread only.
class RecentJobsSection : public ModelView {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    RecentJobsSection(AppModel& model, Now now, QWidget* parent = nullptr);

    void redraw() override;
    // The entries shown, in order: each its title and its detail line.
    QStringList entryTexts() const;

private:
    const Now now_;
    QVBoxLayout* list_;
    QLabel* empty_;
    std::vector<QWidget*> entries_;
    // The texts the entries show: they are rebuilt only when these change.
    QStringList drawn_;
};

}  // namespace qbr
