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

}  // namespace qbr::X11WindowHints
