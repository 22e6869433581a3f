#include "popover_view.h"

#include "app_model.h"
#include "collapsible_group.h"
#include "focus_chain.h"
#include "migration_banner.h"
#include "options_section.h"
#include "outline_style.h"
#include "pause_controller.h"
#include "scroll_column.h"
#include "popover_controls.h"
#include "recent_jobs_section.h"
#include "setup_section.h"
#include "status_header.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qbr {

PopoverView::PopoverView(AppModel& model, Now now, std::function<void()> quit, QWidget* parent)
    : ModelView(model, parent), quit_(std::move(quit)) {
    setObjectName("popover");
    setFixedWidth(width);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    makeSections(model, now);
    QHBoxLayout* buttons = makeButtonRow();
    layOut(buttons);
    setUpKeyboardAndLook();
    connect(setupGroup_, &CollapsibleGroup::toggledByUser, this,
            [this](bool open) { this->model().setSetupExpanded(open); });
    redraw();
}

void PopoverView::makeSections(AppModel& model, const Now& now) {
    header_ = new StatusHeader(model, now);
    banner_ = new MigrationBanner(model);
    bannerDivider_ = PopoverControls::divider();
    setup_ = new SetupSection(model, now);
    setupGroup_ = new CollapsibleGroup(QStringLiteral("Setup"), setup_, 6);
    setupGroup_->setObjectName("setupGroup");
    TextStyle::apply(setupGroup_->titleButton(), TextStyle::Size::subheadline, TextStyle::Tone::primary, true);
    options_ = new OptionsSection(model);
    recent_ = new RecentJobsSection(model, now);
    recentGroup_ = new CollapsibleGroup(QStringLiteral("Recent jobs"), recent_, 6);
    recentGroup_->setObjectName("recentJobsGroup");
    TextStyle::apply(recentGroup_->titleButton(), TextStyle::Size::subheadline, TextStyle::Tone::primary, true);
    // Closed at first: the list is there for a look now and then, not to lengthen the panel.
    recentGroup_->setExpanded(false);
}

QHBoxLayout* PopoverView::makeButtonRow() {
    auto* openLog = PopoverControls::borderedButton(QStringLiteral("Open log"));
    openLog->setObjectName("openLogButton");
    restart_ = PopoverControls::borderedButton(QStringLiteral("Restart"));
    restart_->setObjectName("restartButton");
    auto* quitButton = PopoverControls::borderedButton(QStringLiteral("Quit"));
    quitButton->setObjectName("quitButton");
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    for (QPushButton* button : {openLog, restart_, quitButton}) {
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        buttons->addWidget(button, 1);
    }
    connect(openLog, &QPushButton::clicked, this, [this] { this->model().openLog(); });
    connect(restart_, &QPushButton::clicked, this, [this] { this->model().restartDriver(); });
    connect(quitButton, &QPushButton::clicked, this, [this] {
        if (quit_) quit_();
    });
    return buttons;
}

// The header and the buttons stay in sight; the sections between them scroll when the panel is
// kept shorter than the column (a screen less tall than the column).
void PopoverView::layOut(QHBoxLayout* buttons) {
    auto* sections = new QWidget;
    sections->setObjectName("popoverSections");
    auto* sectionsLayout = column();
    sections->setLayout(sectionsLayout);
    sectionsLayout->addWidget(banner_);
    sectionsLayout->addWidget(bannerDivider_);
    sectionsLayout->addWidget(setupGroup_);
    sectionsLayout->addWidget(PopoverControls::divider());
    sectionsLayout->addWidget(options_);
    sectionsLayout->addWidget(PopoverControls::divider());
    sectionsLayout->addWidget(recentGroup_);
    scroll_ = new ScrollColumn(sections, width);
    // Tab goes to the controls inside it, which it scrolls into view; the area itself is no stop.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setObjectName("popoverScroll");

    auto* top = column();
    top->addWidget(header_);
    top->addWidget(PopoverControls::divider());
    auto* bottom = column();
    bottom->addWidget(PopoverControls::divider());
    bottom->addLayout(buttons);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, margin, 0, margin);
    layout->setSpacing(12);
    layout->addLayout(top);
    layout->addWidget(scroll_);
    layout->addLayout(bottom);
}

// A stack of rows inside the column's side margins, 12 points apart.
QVBoxLayout* PopoverView::column() {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(margin, 0, margin, 0);
    layout->setSpacing(12);
    return layout;
}

void PopoverView::setUpKeyboardAndLook() {
    setPalette(TextStyle::readable(palette()));
    auto* style = new OutlineStyle;
    style->setParent(this);
    for (QWidget* widget : findChildren<QWidget*>()) {
        // A widget with a style sheet of its own draws its outline itself.
        if (widget->styleSheet().isEmpty()) widget->setStyle(style);
    }
    FocusChain::apply(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* was, QWidget* now) {
        // Qt hands the focus of a control that goes away to the next one in the chain, which can
        // be a check box; what the user did not choose, the panel chooses for them.
        if (!was || !now || !isAncestorOf(was) || !isAncestorOf(now)) return;
        if (was->isVisible() && was->isEnabled()) return;
        QMetaObject::invokeMethod(this, &PopoverView::focusFirst, Qt::QueuedConnection);
    });
}

QWidget* PopoverView::firstFocus() const {
    if (QWidget* action = header_->firstFocus()) return action;
    if (model().setupExpanded()) {
        if (QWidget* inSetup = setup_->firstFocus()) return inSetup;
    }
    return setupGroup_->titleButton();
}

void PopoverView::focusFirst() {
    QWidget* target = firstFocus();
    if (target && target->isVisible() && target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
}

void PopoverView::showEvent(QShowEvent* event) {
    ModelView::showEvent(event);
    // Each opening starts where the state it opens on asks to (after the window is shown, so the
    // focus lands in it).
    QMetaObject::invokeMethod(this, &PopoverView::focusFirst, Qt::QueuedConnection);
}

void PopoverView::redraw() {
    const AppModel& m = model();
    const auto& legacy = m.legacy();
    const bool banner = legacy || m.legacyEnvFileOffer();
    banner_->setVisible(banner);
    bannerDivider_->setVisible(banner);
    if (legacy) banner_->setLegacy(*legacy);
    setupGroup_->setExpanded(m.setupExpanded());
    restart_->setEnabled(m.isConfigured() && !m.pause().paused());
}

QSize PopoverView::contentSize() const {
    // Before the window is shown Qt passes no change of a section's height up through the
    // layouts (that waits for layout requests it does not send yet), and the scrolled column
    // tells its area of a change only through such a request: a section opened by then would be
    // left out of the size. The layouts start afresh instead.
    if (!isVisible()) {
        for (QLayout* layout : findChildren<QLayout*>()) layout->invalidate();
        scroll_->updateGeometry();
    }
    return {width, hasHeightForWidth() ? heightForWidth(width) : sizeHint().height()};
}

bool PopoverView::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) emit layoutChanged();
    return ModelView::event(event);
}

}  // namespace qbr
