/*
 * Wraps a ready-made QIcon and forwards drawing, sizes and pixmaps to it, adding only a name of
 * its own. Callers get a finished QIcon from icon().
 */
#include "named_icon_engine.h"

#include <QPainter>

namespace qbr {

NamedIconEngine::NamedIconEngine(QString name, QIcon pixmaps) : name_(std::move(name)), pixmaps_(std::move(pixmaps)) {}

QIcon NamedIconEngine::icon(const QString& name, const QIcon& pixmaps) {
    // A null icon stays null instead of becoming a named icon with nothing to draw.
    if (pixmaps.isNull()) return {};
    // The QIcon takes ownership of the engine.
    return QIcon(new NamedIconEngine(name, pixmaps));
}

void NamedIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) {
    pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
}

QPixmap NamedIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.pixmap(size, mode, state);
}

QPixmap NamedIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) {
    // QIcon takes the scale before the mode, the engine interface takes it last.
    return pixmaps_.pixmap(size, scale, mode, state);
}

QSize NamedIconEngine::actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.actualSize(size, mode, state);
}

QList<QSize> NamedIconEngine::availableSizes(QIcon::Mode mode, QIcon::State state) {
    return pixmaps_.availableSizes(mode, state);
}

QString NamedIconEngine::iconName() { return name_; }

bool NamedIconEngine::isNull() { return pixmaps_.isNull(); }

QString NamedIconEngine::key() const { return QStringLiteral("qbr-named"); }

// QIcon clones its engine when a shared copy is about to be modified, so the name has to go along.
QIconEngine* NamedIconEngine::clone() const { return new NamedIconEngine(name_, pixmaps_); }

}  // namespace qbr
