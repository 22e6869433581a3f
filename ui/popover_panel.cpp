#include "popover_panel.h"

#include <QCloseEvent>
#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace qbr {

namespace {

constexpr Qt::WindowFlags panelFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
// Not resizable by hand: the content decides the height, the column its width.
constexpr Qt::WindowFlags ordinaryWindowFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                        Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

PopoverPanel::PopoverPanel(QWidget* content, QWidget* parent) : QWidget(parent, panelFlags), content_(content) {
    setObjectName("popoverPanel");
    setWindowTitle(QStringLiteral("QBR Driver"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(border, border, border, border);
    layout->setSpacing(0);
    layout->addWidget(content_);
    resize(initialWidth, initialHeight);
}

void PopoverPanel::setContentSize(const QSize& size) {
    content_->setFixedHeight(size.height());
    // Fixed: the content decides the size, not the user; and a Wayland compositor that tiles
    // windows (sway) floats one whose size is fixed, in the middle of the screen, as the panel asks.
    setFixedSize(size + QSize(2 * border, 2 * border));
}

void PopoverPanel::setWindowMode(bool windowMode) {
    if (windowMode == windowMode_) return;
    windowMode_ = windowMode;
    wasActive_ = false;
    // A fresh native window: an X11 window that has been mapped keeps the window states Qt wrote
    // for its old kind (and drops the taskbar hints set before the next map).
    if (testAttribute(Qt::WA_WState_Created)) destroy();
    setWindowFlags(windowMode ? ordinaryWindowFlags : panelFlags);
}

void PopoverPanel::closeEvent(QCloseEvent* event) {
    // The window manager's close button: the window goes away, the application stays.
    event->ignore();
    hide();
}

void PopoverPanel::hideEvent(QHideEvent* event) {
    // A hidden panel has nothing to lose: the display server may report the focus it lost while
    // closing only later (Wayland does), and that must not count as a click elsewhere.
    wasActive_ = false;
    QWidget::hideEvent(event);
}

void PopoverPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            wasActive_ = true;
        } else if (wasActive_) {
            wasActive_ = false;
            emit deactivated();
        }
    }
    QWidget::changeEvent(event);
}

void PopoverPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace qbr
