#pragma once

#include <QAbstractButton>

namespace qbr {

// A button that looks like a link: no frame, the palette's link colour, a pointing hand, an
// underline while the pointer is over it. Unlike a push button its text wraps onto as many lines
// as the width it gets needs (breaking between words), so a long title — an update link with its
// version — is never cut off; an icon, when set, stands before the first line. It takes the
// keyboard focus like any button and is pressed with Space.
class LinkButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit LinkButton(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The room the text has beside the icon, in a button `width` wide.
    int textWidth(int width) const;
    int iconRoom() const;
    QRect textRect(int width) const;

    bool hovered_ = false;
};

}  // namespace qbr
