#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace qbr::PopoverPlacement {

// Where the panel goes, in screen coordinates (y grows downwards), as pure arithmetic.

// The panel's top edge sits this far below the icon.
inline constexpr double gap = 5;
// The panel keeps this far inside the screen's usable area: left and right, and top and bottom
// when it is as tall as the screen allows.
inline constexpr double margin = 4;
// Content size changes up to this much are ignored, so the panel does not jitter while its
// content settles.
inline constexpr double resizeThreshold = 0.5;

// The top-left corner of a panel of `size` hanging below `anchor` (the tray icon's rectangle, or
// a point-sized rectangle at the pointer): centred under it, `gap` below it, then moved right to
// at least `margin` inside `visible` and then left to at most `margin` inside its right edge.
// Trays at the bottom of the screen are common here: when the panel would run past the bottom of
// `visible` and fits above the anchor, it opens `gap` above the anchor instead; when it fits
// neither below nor above (a short screen), it is moved up until its bottom is `margin` inside
// `visible`, but no higher than `margin` below its top. An anchor outside `visible` (the pointer
// on a desktop panel, whose strut the usable area leaves out) never takes the panel out of it:
// the panel stays at least `margin` inside the edge it would cross. Without a `visible` area
// nothing is clamped.
QPointF below(const QRectF& anchor, const QSizeF& size, const std::optional<QRectF>& visible);

// The size the panel takes for content that asks for `wanted`: as wide, and at most as tall as
// `visible` less `margin` above and below; the content scrolls in what is left.
QSizeF fitted(const QSizeF& wanted, const QRectF& visible);

// The top-left corner of a panel of `size` centred in `visible`, for a desktop that does not let
// a window choose its place.
QPointF centred(const QSizeF& size, const QRectF& visible);

// True when the panel, now `current` big, should take the content's `wanted` size: both sides of
// `wanted` are positive (content that is not laid out yet reports zero) and one of them differs
// by more than `resizeThreshold`.
bool needsResize(const QSizeF& current, const QSizeF& wanted);

}  // namespace qbr::PopoverPlacement
