/*
 * Shows a symbol as a pixmap rendered at the widget's current pixel ratio, and renders again only
 * when the name or tint differs.
 */
#include "symbol_label.h"

#include "symbol_image.h"

namespace qbr {

SymbolLabel::SymbolLabel(double points, QWidget* parent) : QLabel(parent), points_(points) {
    setFixedSize(int(points), int(points));
}

void SymbolLabel::setSymbol(const QString& name, const QColor& tint) {
    if (name == name_ && tint == tint_) return;
    name_ = name;
    tint_ = tint;
    setPixmap(SymbolImage::pixmap(name, QSizeF(points_, points_), tint, devicePixelRatioF()));
}

}  // namespace qbr
