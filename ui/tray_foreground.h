#pragma once

#include <QColor>
#include <QImage>

#include <cstdint>
#include <optional>
#include <vector>

namespace qbr::TrayForeground {

// The colour an XEmbed tray icon's symbol takes so that it reads on that tray, from what the tray
// tells. Pure.

// From the tray's _NET_SYSTEM_TRAY_COLORS property (twelve 16-bit channels: the normal, error,
// warning and success colours as red, green, blue): its normal colour; nothing when the property
// is shorter than three values.
std::optional<QColor> fromTrayColors(const std::vector<uint32_t>& values);

// From a picture of the tray around the icon: the tray's background is the picture's most common
// colour (icons cover less of it than the background does); white on a dark background, black on a
// light one, split at a relative luminance of 0.4. Nothing for an empty picture.
std::optional<QColor> forBackground(const QImage& picture);

// The relative luminance of a colour, 0 (black) to 1 (white), as the WCAG defines it.
double luminance(const QColor& color);

}  // namespace qbr::TrayForeground
