#pragma once

#include "connect_result.h"

#include <QWidget>

class QLabel;

namespace qbr {

class SymbolLabel;

// The outcome of a connection check in the setup section: a green check and `okText` when it
// ended clean, otherwise a red cross with the status text's title, " — " and its detail.
class ResultLine : public QWidget {
    Q_OBJECT
public:
    explicit ResultLine(QWidget* parent = nullptr);

    void display(const ConnectResult& result, const QString& okText);
    QString text() const;

    // The line's text for a result.
    static QString textFor(const ConnectResult& result, const QString& okText);

private:
    SymbolLabel* symbol_;
    QLabel* text_;
};

}  // namespace qbr
