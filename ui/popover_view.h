#pragma once

#include "clock.h"
#include "model_view.h"

#include <QSize>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace qbr {

class CollapsibleGroup;
class MigrationBanner;
class OptionsSection;
class RecentJobsSection;
class ScrollColumn;
class SetupSection;
class StatusHeader;

// The popover's one column, 280 points wide with a 16-point margin, rows 12 points apart: the
// status header; the migration banner while a Terminal driver is found; the "Setup" group (open
// exactly while the model's setupExpanded is set; the user's click on its title writes that); the
// options; the "Recent jobs" group (closed until the user opens it); and the "Open log", "Restart"
// and "Quit" buttons. No control hides the panel. Given less
// height than it asks for, the sections between the header and the buttons scroll.
//
// Drawn from the model; acts only through the model's operations, except "Quit", which asks the
// application to quit through `quit` (the app delegate stops the driver first). Main thread only.
class PopoverView : public ModelView {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    static constexpr int width = 280;
    static constexpr int margin = 16;

    // `now` is the clock the supervisor's and the pair flow's dates come from.
    PopoverView(AppModel& model, Now now, std::function<void()> quit, QWidget* parent = nullptr);

    void redraw() override;
    // Where the keyboard focus belongs when the panel opens, and wherever focus would otherwise
    // move by itself because the focused control was hidden or disabled: the status header's
    // choice ("Unlock", the stopped driver's action), else the setup section's choice while Setup
    // is open, else the "Setup" title. Never a check box or a pop-up, where a stray Space would
    // change a setting.
    QWidget* firstFocus() const;
    // Gives firstFocus() the keyboard focus when it can take it (shown and enabled): what each
    // opening does once the window is shown, and what a picture of a state opened afresh shows.
    void focusFirst();
    // The size the column asks for at its width: all of it, unscrolled.
    QSize contentSize() const;

    StatusHeader* header() const { return header_; }
    SetupSection* setup() const { return setup_; }
    OptionsSection* options() const { return options_; }
    CollapsibleGroup* recentJobsGroup() const { return recentGroup_; }
    RecentJobsSection* recentJobs() const { return recent_; }
    MigrationBanner* banner() const { return banner_; }
    // The sections between the header and the buttons, scrolled when the column is kept short.
    ScrollColumn* scrollArea() const { return scroll_; }

signals:
    // The column's layout changed; contentSize() may differ.
    void layoutChanged();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The construction's steps, in order: the sections, the button row (connected), the layout.
    void makeSections(AppModel& model, const Now& now);
    QHBoxLayout* makeButtonRow();
    void layOut(QHBoxLayout* buttons);
    static QVBoxLayout* column();
    // Gives every widget the outline style, the readable palette and a Tab order that reads like
    // the panel; keeps focus from drifting onto a control by itself.
    void setUpKeyboardAndLook();

    const std::function<void()> quit_;
    StatusHeader* header_;
    MigrationBanner* banner_;
    QWidget* bannerDivider_;
    CollapsibleGroup* setupGroup_;
    SetupSection* setup_;
    OptionsSection* options_;
    CollapsibleGroup* recentGroup_;
    RecentJobsSection* recent_;
    QPushButton* restart_;
    ScrollColumn* scroll_;
};

}  // namespace qbr
