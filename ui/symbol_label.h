#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace qbr {

// A bundled symbol (SymbolImage) shown at a fixed size in one tint, redrawn for the screen's
// pixel ratio. Shows nothing for an unknown symbol.
class SymbolLabel : public QLabel {
    Q_OBJECT
public:
    SymbolLabel(double points, QWidget* parent = nullptr);

    void setSymbol(const QString& name, const QColor& tint);
    const QString& symbol() const { return name_; }
    const QColor& tint() const { return tint_; }

private:
    const double points_;
    QString name_;
    QColor tint_;
};

}  // namespace qbr
