#pragma once

#include <QString>
#include <QWidget>

namespace qbr {

// The frameless window that hangs below the tray icon and holds the popover. It floats above
// other windows, stays out of the taskbar, can take the keyboard (so the setup fields accept
// typing), and is only hidden when closed, never destroyed. It draws a thin frame around the
// popover, which draws its own background.
//
// Where the desktop has no tray it becomes an ordinary window instead (window mode): decorated,
// titled, in the taskbar, not kept above others; closing it hides it as well.
//
// deactivated() reports that the panel, having been the active window, lost that to another
// window — the way a click elsewhere shows itself here, since an X11 client sees no clicks outside
// its own windows.
class PopoverPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int initialWidth = 280;
    static constexpr int initialHeight = 200;
    // The frame drawn around the content, on every side.
    static constexpr int border = 1;

    // `content` becomes the panel's only child.
    explicit PopoverPanel(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    // Sets the size of the content (and the panel with it: `border` more on every side).
    void setContentSize(const QSize& size);
    // Switches between the tray's panel and an ordinary window. A change of mode hides the window
    // (its native window is made anew); the caller shows it again.
    void setWindowMode(bool windowMode);
    bool isWindowMode() const { return windowMode_; }

signals:
    void deactivated();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
    bool wasActive_ = false;
    bool windowMode_ = false;
};

}  // namespace qbr
