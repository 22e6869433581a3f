#include "popover_placement.h"

#include <algorithm>
#include <cmath>

namespace qbr::PopoverPlacement {

QPointF below(const QRectF& anchor, const QSizeF& size, const std::optional<QRectF>& visible) {
    double x = anchor.center().x() - size.width() / 2;
    double y = anchor.bottom() + gap;
    if (visible) {
        x = std::max(x, visible->left() + margin);
        x = std::min(x, visible->right() - size.width() - margin);
        const double above = anchor.top() - gap - size.height();
        if (y + size.height() > visible->bottom() && above >= visible->top()) y = above;
    }
    return {x, y};
}

QPointF centred(const QSizeF& size, const QRectF& visible) {
    return {visible.center().x() - size.width() / 2, visible.center().y() - size.height() / 2};
}

bool needsResize(const QSizeF& current, const QSizeF& wanted) {
    if (!(wanted.width() > 0 && wanted.height() > 0)) return false;
    return std::abs(current.width() - wanted.width()) > resizeThreshold ||
           std::abs(current.height() - wanted.height()) > resizeThreshold;
}

}  // namespace qbr::PopoverPlacement
