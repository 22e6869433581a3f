/*
 * Computes the panel's place and size from rectangles alone, keeping no state; below() settles the
 * sideways position first, then the top edge, and last the bottom, where it may flip above the
 * anchor.
 */
#include "popover_placement.h"

#include <algorithm>
#include <cmath>

namespace qbr::PopoverPlacement {

QPointF below(const QRectF& anchor, const QSizeF& size, const std::optional<QRectF>& visible) {
    double x = anchor.center().x() - size.width() / 2;
    double y = anchor.bottom() + gap;
    if (visible) {
        x = std::max(x, visible->left() + margin);
        // The right edge is applied last, so a panel too wide for the area overflows on the left.
        x = std::min(x, visible->right() - size.width() - margin);
        // An anchor above the usable area: the pointer on a desktop panel at the top.
        y = std::max(y, visible->top() + margin);
        // With a bottom of 1000, a height of 300 and an anchor top of 970, lowest is 696 and above
        // is 665, so 665 is used.
        const double lowest = visible->bottom() - margin - size.height();
        const double above = anchor.top() - gap - size.height();
        if (y + size.height() > visible->bottom()) {
            y = above >= visible->top() ? std::min(above, lowest) : std::max(lowest, visible->top() + margin);
        }
    }
    return {x, y};
}

QSizeF fitted(const QSizeF& wanted, const QRectF& visible) {
    return {wanted.width(), std::min(wanted.height(), visible.height() - 2 * margin)};
}

QPointF centred(const QSizeF& size, const QRectF& visible) {
    return {visible.center().x() - size.width() / 2, visible.center().y() - size.height() / 2};
}

bool needsResize(const QSizeF& current, const QSizeF& wanted) {
    // Negated this way, the test also refuses NaN.
    if (!(wanted.width() > 0 && wanted.height() > 0)) return false;
    return std::abs(current.width() - wanted.width()) > resizeThreshold ||
           std::abs(current.height() - wanted.height()) > resizeThreshold;
}

}  // namespace qbr::PopoverPlacement
