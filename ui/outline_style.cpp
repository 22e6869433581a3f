/*
 * Adds a visible outline to check boxes, framed line edits, raised push buttons and combo boxes on
 * top of what the application's style draws. Each override lets the base style paint first and
 * then strokes the control's rectangle, so the outline is not painted over.
 */
#include "outline_style.h"

#include "text_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace qbr {

namespace {

// A disabled control gets the plain outline even if it has focus. The painter is saved and
// restored so that the pen, brush and antialiasing do not leak into later drawing.
void drawOutline(const QStyleOption& option, QPainter& painter, const QRect& rect, qreal radius) {
    const bool focused = option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_Enabled);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const QColor colour = focused ? option.palette.color(QPalette::Highlight) : TextStyle::outline(option.palette);
    // A focused control's mark is two pixels wide, so it reads as a mark and not as a border.
    const qreal width = focused ? 2 : 1;
    painter.setPen(QPen(colour, width));
    // A pen is centred on its path, so the path moves in by half its width to keep the stroke
    // inside the rectangle. With width 2, a 20 by 20 rectangle is traced from 1 to 19 and the
    // stroke covers 0 to 2 at the left edge.
    painter.drawRoundedRect(QRectF(rect).adjusted(width / 2, width / 2, -width / 2, -width / 2), radius, radius);
    painter.restore();
}

}  // namespace

// Over a fresh instance of the application's style, so the application's own is left as it is.
OutlineStyle::OutlineStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

void OutlineStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    switch (element) {
    case PE_IndicatorCheckBox: drawOutline(*option, *painter, option->rect, 2); break;
    case PE_PanelLineEdit:
        // A line edit without a frame reports line width 0 and gets no outline.
        if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option); frame && frame->lineWidth > 0) {
            drawOutline(*option, *painter, option->rect, 2);
        }
        break;
    case PE_PanelButtonCommand:
        // The cast gives null for an option of another type, so the button's features are read
        // only when they exist. Flat buttons stay without an outline.
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            button && !button->features.testFlag(QStyleOptionButton::Flat)) {
            drawOutline(*option, *painter, option->rect, 3);
        }
        break;
    default: break;
    }
}

void OutlineStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // A combo box is painted as a complex control, so its outline is added here, around the whole
    // control including the arrow.
    if (control == CC_ComboBox) drawOutline(*option, *painter, option->rect, 3);
}

}  // namespace qbr
