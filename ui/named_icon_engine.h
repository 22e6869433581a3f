#pragma once

#include <QIcon>
#include <QIconEngine>
#include <QString>

namespace qbr {

// An icon drawn from pixmaps the application made that also carries an icon-theme name, so that
// a StatusNotifierItem host receives both: the name, which it looks up in the theme and can tint
// (symbolic icons), and the pixmaps, which it shows where the theme lacks the name. QIcon gives
// either a theme icon or pixmaps, never both; this engine is the pixmaps with a name.
class NamedIconEngine : public QIconEngine {
public:
    NamedIconEngine(QString name, QIcon pixmaps);

    static QIcon icon(const QString& name, const QIcon& pixmaps);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString iconName() override;
    bool isNull() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    QString name_;
    QIcon pixmaps_;
};

}  // namespace qbr
