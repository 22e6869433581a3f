/*
 * Builds a title button above a holder that wraps the content, and folds the group by hiding the
 * holder. Clicks and outside callers both go through setExpanded(), which keeps the arrow, the
 * spoken state and the visibility in step.
 */
#include "collapsible_group.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace qbr {

CollapsibleGroup::CollapsibleGroup(const QString& title, QWidget* content, int topMargin, QWidget* parent)
    : QWidget(parent), title_(new QToolButton), content_(content), holder_(new QWidget) {
    title_->setText(title);
    title_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    title_->setAutoRaise(true);
    title_->setCursor(Qt::PointingHandCursor);
    // A transparent ring that turns the highlight colour while the title has the focus: the
    // keyboard's mark, with no shift of the title when it comes and goes.
    title_->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 2px; padding: 0; }"
                                         "QToolButton:focus { border-color: palette(highlight); }"));
    title_->setAccessibleName(title);

    auto* holderLayout = new QVBoxLayout(holder_);
    // The space belongs to the holder, so it disappears with the content when the group is folded.
    holderLayout->setContentsMargins(0, topMargin, 0, 0);
    holderLayout->addWidget(content_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(title_, 0, Qt::AlignLeft);
    layout->addWidget(holder_);

    connect(title_, &QToolButton::clicked, this, [this] {
        // The state changes first, so listeners receive the new one.
        setExpanded(!expanded_);
        emit toggledByUser(expanded_);
    });
    // setExpanded() returns early when nothing changes, and the member starts as true; without
    // this reset the first call would leave the arrow and the description unset.
    expanded_ = false;
    setExpanded(true);
}

void CollapsibleGroup::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    title_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    title_->setAccessibleDescription(expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
    holder_->setVisible(expanded);
}

}  // namespace qbr
