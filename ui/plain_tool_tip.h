#pragma once

#include <QString>

namespace qbr {

// `text` made to show as itself in a tooltip. A tooltip has no text format of its own: Qt shows it
// as rich text whenever Qt::mightBeRichText() finds it looks like HTML, so a lane or a value a
// server named "<img src=…>" would draw what it asks for. A word joiner (U+2060: no width, no
// glyph) after every "<" and "&" keeps the text from looking like a tag or an entity, and it reads
// the same. (A StatusNotifierItem host shows the tooltip's title as plain text anyway.) Pure.
QString plainToolTip(const QString& text);

}  // namespace qbr
