#pragma once

#include <QLayout>
#include <QList>

namespace qbr {

// A row of controls that wraps: items stand left to right at their preferred widths, `spacing`
// apart, and an item that would not fit starts the next row, so buttons whose titles are too
// long for one row stack instead of being squeezed until their text is cut. An item wider than
// the whole row gets the row's width. The height follows the width (heightForWidth), so the
// column it sits in grows by the rows it needs.
class FlowRow : public QLayout {
public:
    explicit FlowRow(int spacing, QWidget* parent = nullptr);
    // The last item keeps to the right edge of its row (a label with its control at the far end).
    void setLastItemRight(bool right) { lastRight_ = right; }
    ~FlowRow() override;
    FlowRow(const FlowRow&) = delete;
    FlowRow& operator=(const FlowRow&) = delete;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (or only measures, when `apply` is false); the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    const int gap_;
    bool lastRight_ = false;
};

}  // namespace qbr
