#include "symbol_image.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace qbr::SymbolImage {

namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/icons/") + name + QStringLiteral(".svg"); }

// Ink is how dark and how opaque a pixel is; the tint keeps its hue and takes the ink as its
// opacity, so black lines become the tint and white lines become transparent.
void applyTint(QImage& image, const QColor& tint) {
    const int tintAlpha = tint.alpha();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int alpha = qAlpha(pixel);
            if (alpha == 0) continue;
            // Premultiplied: a fully dark pixel has gray 0 whatever its alpha.
            const int lightness = qGray(pixel) * 255 / alpha;
            const int ink = alpha * (255 - std::min(lightness, 255)) / 255 * tintAlpha / 255;
            line[x] = qPremultiply(qRgba(tint.red(), tint.green(), tint.blue(), ink));
        }
    }
}

}  // namespace

bool exists(const QString& name) { return !name.isEmpty() && QFile::exists(resourcePath(name)); }

QImage render(const QString& name, QSizeF size, const QColor& tint, qreal devicePixelRatio) {
    if (!exists(name) || size.isEmpty() || devicePixelRatio <= 0) return {};
    QSvgRenderer svg(resourcePath(name));
    if (!svg.isValid()) return {};
    const QSize pixels(int(std::ceil(size.width() * devicePixelRatio)), int(std::ceil(size.height() * devicePixelRatio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    applyTint(image, tint);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QPixmap pixmap(const QString& name, QSizeF size, const QColor& tint, qreal devicePixelRatio) {
    const QImage image = render(name, size, tint, devicePixelRatio);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

}  // namespace qbr::SymbolImage
