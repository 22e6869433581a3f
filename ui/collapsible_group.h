#pragma once

#include <QString>
#include <QWidget>

class QToolButton;

namespace qbr {

// A titled group whose content the user shows and hides by clicking the title. The open state is
// set from outside with setExpanded() (no signal); only the user's click emits toggledByUser().
class CollapsibleGroup : public QWidget {
    Q_OBJECT
public:
    // `content` becomes the group's child; `topMargin` points of space sit above it.
    CollapsibleGroup(const QString& title, QWidget* content, int topMargin, QWidget* parent = nullptr);

    void setExpanded(bool expanded);
    QToolButton* titleButton() const { return title_; }
    QWidget* content() const { return content_; }

signals:
    void toggledByUser(bool expanded);

private:
    QToolButton* title_;
    QWidget* content_;
    QWidget* holder_;
    bool expanded_ = true;
};

}  // namespace qbr
