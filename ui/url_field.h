#pragma once

#include <QLineEdit>

namespace qbr {

// A one-line field for a URL. While it can be edited it is an ordinary field; disabled, it shows
// the start of a URL too long for it followed by "…" (a disabled field would otherwise keep
// whatever part the cursor last scrolled to, often only the end, with no sign of the rest).
class UrlField : public QLineEdit {
    Q_OBJECT
public:
    explicit UrlField(QWidget* parent = nullptr);

    // What the field draws while disabled at its current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRoom() const;
};

}  // namespace qbr
