#pragma once

#include <QLabel>

namespace qbr {

// A one-line label for a value that may be longer than the room it gets (a path, a job line):
// text() keeps the whole value, the label draws as much of it as fits with "…" where the rest
// was cut (in the middle for a path, so both its start and its file name stay), and its tooltip
// always holds the whole value. It asks for the whole text's width but makes do with a few
// characters, so a long value never widens the column it sits in.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);

    // Shows `text` and puts the whole of it in the tooltip, as plain text (plainToolTip).
    void setValue(const QString& text);
    // What the label draws at its current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const Qt::TextElideMode mode_;
};

}  // namespace qbr
