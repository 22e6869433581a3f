#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSizeF>
#include <QString>

namespace qbr::SymbolImage {

// The small monochrome pictures the tray icon and the popover draw, bundled as SVG files in the
// application's resources under the names of the symbols they stand for ("xmark.octagon", ...).
//
// They work like template images: what a file draws in black is ink and takes the tint it is
// rendered with; what it draws in white is a hole (a check mark knocked out of a filled circle),
// so one file serves a light and a dark theme alike.

// True when a symbol of this name is bundled.
bool exists(const QString& name);

// The symbol scaled to `size` (device-independent pixels) in `tint`, for a screen of
// `devicePixelRatio`. A null image when no such symbol is bundled.
QImage render(const QString& name, QSizeF size, const QColor& tint, qreal devicePixelRatio = 1);

// render() as a pixmap; null for an unknown symbol.
QPixmap pixmap(const QString& name, QSizeF size, const QColor& tint, qreal devicePixelRatio = 1);

}  // namespace qbr::SymbolImage
