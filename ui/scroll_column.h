#pragma once

#include <QScrollArea>

namespace qbr {

// A fixed-width, frameless vertical scroll area around a column of content that lays out its own
// margins. Its size hint is the content's whole height at that width, so a layout gives it all the
// room it needs when there is room; given less (a panel kept inside a short screen), it scrolls.
// Never scrolls sideways. While its scroll bar shows, the bar takes its room from the content's
// right margin, so the column's text keeps the width it was laid out for.
class ScrollColumn : public QScrollArea {
    Q_OBJECT
public:
    // `content` becomes the scrolled widget; it must have a layout.
    ScrollColumn(QWidget* content, int width, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void barRangeChanged(int minimum, int maximum);
    int contentWidth() const;

    QWidget* content_;
    int rightMargin_;
    bool barRoomTaken_ = false;
};

}  // namespace qbr
