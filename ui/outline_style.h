#pragma once

#include <QProxyStyle>

namespace qbr {

// The desktop's widget style with outlines that can be seen: fields, check boxes, pop-ups and
// framed buttons get a 1-pixel outline 3:1 against the window (many styles draw theirs as the
// window a shade darker, which all but vanishes on a dark palette), and the highlight colour
// instead while they hold the focus, so the focused control is always marked.
//
// The popover gives it to each of its widgets (PopoverControls::outlineAll); main thread only.
class OutlineStyle : public QProxyStyle {
    Q_OBJECT
public:
    OutlineStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
};

}  // namespace qbr
