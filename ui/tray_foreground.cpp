#include "tray_foreground.h"

#include <cmath>
#include <unordered_map>

namespace qbr::TrayForeground {

namespace {

// Below this luminance a background counts as dark: the midpoint in perceived contrast between
// black and white text lies near 0.18; 0.4 keeps mid-grey panels (many themes' default) on the
// side of a dark icon only when they are clearly light.
constexpr double darkBelow = 0.4;

double linear(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<QColor> fromTrayColors(const std::vector<uint32_t>& values) {
    if (values.size() < 3) return std::nullopt;
    const auto channel = [](uint32_t value) { return int(std::min<uint32_t>(value, 0xffff) >> 8); };
    return QColor(channel(values[0]), channel(values[1]), channel(values[2]));
}

std::optional<QColor> forBackground(const QImage& picture) {
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0) return std::nullopt;
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    std::unordered_map<QRgb, int> counts;
    QRgb common = 0;
    int best = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const int count = ++counts[line[x] | 0xff000000u];
            if (count > best) {
                best = count;
                common = line[x];
            }
        }
    }
    return luminance(QColor(common)) < darkBelow ? QColor(Qt::white) : QColor(Qt::black);
}

double luminance(const QColor& color) {
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

}  // namespace qbr::TrayForeground
