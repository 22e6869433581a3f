#pragma once

class QWidget;

namespace qbr::X11WindowHints {

// Asks an X11 window manager to leave a window out of the taskbar and the pager, as a panel that
// belongs to a tray icon should be. Must be called before each show (the window manager drops the
// hint when the window is hidden). Does nothing on other platforms.
void skipTaskbar(QWidget* window);
// Takes those hints back, for a window that is to be an ordinary one in the taskbar again. Must be
// called before the window is shown.
void showInTaskbar(QWidget* window);
// Asks an X11 window manager to bring a shown window to the front and give it the focus, restoring
// it when it is minimized: what a second launch of the application means. Does nothing on other
// platforms.
void bringToFront(QWidget* window);

}  // namespace qbr::X11WindowHints
