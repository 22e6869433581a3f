/*
 * Lays items out left to right and starts a new row when the next one does not fit. The height
 * query and the real placement share arrange(), so the height reported for a width matches the
 * rows later built at that width. Empty items, such as hidden widgets, take neither room nor gap.
 */
#include "flow_row.h"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace qbr {

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent), gap_(spacing) { setContentsMargins(0, 0, 0, 0); }

// The layout owns its items; takeAt() returns null once the list is empty, which ends the loop.
FlowRow::~FlowRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowRow::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowRow::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

int FlowRow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// The preferred size is everything in a single row: widths 40 and 60 with a gap of 8 give 108.
QSize FlowRow::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += (width > 0 ? gap_ : 0) + hint.width();
        height = std::max(height, hint.height());
    }
    return {width, height};
}

QSize FlowRow::minimumSize() const {
    // One item a row: the widest item's minimum.
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    return size;
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool apply) const {
    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    const QSize room(rect.width(), QWIDGETSIZE_MAX);
    std::vector<std::vector<Placed>> rows(1);
    int x = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // The minimum wins over the hint, but neither may exceed the row's width.
        QSize size = item->sizeHint().boundedTo(room).expandedTo(item->minimumSize().boundedTo(room));
        // With a width of 100 and a gap of 10, items of 40 and 50 fill a row exactly and a third
        // wraps. An item opening a row is never moved on, so no row is left blank before it.
        if (!rows.back().empty() && x + size.width() > rect.width()) {
            rows.emplace_back();
            x = 0;
        }
        if (item->hasHeightForWidth()) size.setHeight(item->heightForWidth(size.width()));
        rows.back().push_back({item, size});
        x += size.width() + gap_;
    }
    int y = rect.y();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (row.empty()) continue;
        int height = 0;
        for (const Placed& placed : row) height = std::max(height, placed.size.height());
        if (apply) {
            int left = rect.x();
            for (std::size_t i = 0; i < row.size(); ++i) {
                const Placed& placed = row[i];
                // Only the last item of the last row can be pushed to the right edge.
                const bool keepRight = lastRight_ && r + 1 == rows.size() && i + 1 == row.size();
                const int at = keepRight ? rect.x() + rect.width() - placed.size.width() : left;
                // Items shorter than their row are centred in it, as a box layout does.
                const int top = y + (height - placed.size.height()) / 2;
                placed.item->setGeometry(QRect(QPoint(at, top), placed.size));
                left += placed.size.width() + gap_;
            }
        }
        y += height + gap_;
    }
    // Takes off the gap added after the last row: two rows of 20 with a gap of 10 give 50. With no
    // items the result would be negative, hence the floor of 0.
    return std::max(0, y - gap_ - rect.y());
}

}  // namespace qbr
