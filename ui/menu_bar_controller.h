#pragma once

#include "clock.h"
#include "system_tray.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QSizeF>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QScreen;
class QSystemTrayIcon;

namespace qbr {

class AppModel;
class PopoverPanel;
class PopoverView;
class X11ClickMonitor;

// Owns the application's only visible surfaces: the tray icon and the panel that hangs below it
// with the popover. It keeps the icon and its tooltip in step with the model, opens and closes the
// panel when the icon is clicked, closes it on Escape, when another window takes the focus and
// when a mouse button goes down outside it and its icon (a click on the desktop, which some window
// managers answer without moving the focus: IceWM), and resizes it to whatever its content asks for (changes of half a point or less are ignored) —
// but never taller than the screen's usable area allows: then the content scrolls.
//
// Placement: below the icon with a 5-point gap, 4 points inside the screen's usable area, when
// the tray says where the icon is (XEmbed trays do); StatusNotifierItem trays do not, so then near
// the pointer on X11 (still inside the usable area when the pointer is on a desktop panel that
// area leaves out) and centred on Wayland, where a window cannot choose its place. Because some
// desktops open the icon's menu on a left click, the icon also has a context menu: open the
// panel, Restart, Open log, Quit.
//
// Without a tray (none on this desktop, or it went away) the icon is hidden and the panel is an
// ordinary window instead: titled, in the taskbar, placed in the middle of the screen the first
// time, kept open when another window takes the focus, hidden by its close button; showing it
// (a second launch) restores it when minimized and asks the window manager, as the user, to put
// it in front with the focus. When a tray comes, the icon returns and the window becomes the
// panel again (shown as one when it was open).
//
// The icon's colour: what the tray says reads on it (SystemTray::foreground), else the palette's
// text colour; a StatusNotifierItem host tints the icon's symbolic name itself.
//
// While the panel is shown an application-wide event filter (the key monitor) takes Escape — but
// not while a popup of the panel is open (a drop-down's list), which Escape closes alone; with
// the panel hidden no filter is installed, so Escape reaches whatever else wants it. While the
// panel (not the window) is shown, a click monitor on X11 reports the presses of the left and
// right buttons anywhere on the display, without grabbing the pointer.
//
// Main thread only.
class MenuBarController : public QObject {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    // `quit` asks the application to quit (the popover's and the menu's Quit); `now` is the
    // clock the popover's countdowns read; `tray` is the desktop's tray (empty: the live one).
    // Sets up the tray icon (shown at once when there is a tray), the model subscription and the
    // first icon. The panel is built when it is first needed (it opens within some tens of
    // milliseconds all the same): an application that stays in the tray never pays for its
    // widgets, its fonts and its text layout, some 9 MiB.
    MenuBarController(AppModel& model, std::function<void()> quit, Now now, std::unique_ptr<SystemTray> tray = {},
                      QObject* parent = nullptr);
    ~MenuBarController() override;

    void showPopover();
    void hidePopover();
    bool isPopoverShown() const;
    // True while there is no tray and the panel is an ordinary window.
    bool isWindowMode() const;
    // The tray icon's action.
    void statusItemClicked();
    // The content asks for `size`; see PopoverPlacement::needsResize.
    void contentSizeChanged(const QSizeF& size);
    // Recomputes the icon and the tooltip from the model.
    void updateIcon();
    // A left or right mouse button went down at `at` (screen coordinates), wherever that is: the
    // click monitor's report. Outside the shown panel and its icon, and while no popup of the panel
    // is open, it closes the panel; the icon's own click closes it through statusItemClicked.
    void mousePressedAt(const QPoint& at);

    QSystemTrayIcon& statusItem() const { return *statusItem_; }
    QMenu& contextMenu() const { return *menu_; }
    // The panel and its content, built on the first call if they were not yet.
    PopoverPanel& panel();
    PopoverView& view();
    SystemTray& tray() const { return *tray_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupStatusItem();
    void trayAvailabilityChanged(bool available);
    // Whether the tray has put the icon where it shows it (or tells no place).
    bool iconPlaced() const;
    // Once the icon is placed: takes the tray's colour and, if asked, shows the panel below it.
    void waitForIconPlace(bool thenShowPopover);
    // Builds the panel and its content the first time it is called.
    void setupWindow();
    void observe();
    // The context menu's entries for the current state: Restart while not paused, the pauses or Resume.
    void updateMenu();
    void position();
    // The screen the panel opens on: the icon's (or the pointer's), the primary one on Wayland and
    // for the window, or the one the window is on.
    QScreen* panelScreen() const;
    // The size the content asks for, kept within what the panel's screen has room for.
    QSizeF fittedContentSize(const QSizeF& wanted) const;
    // The tray icon's rectangle on the screen, or a point at the pointer when the tray tells none.
    QRectF anchor() const;
    void installMonitors();
    void stopMonitors();

    AppModel& model_;
    std::unique_ptr<SystemTray> tray_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    // Kept for the panel, which is built when first needed (setupWindow).
    std::function<void()> quit_;
    Now now_;
    std::unique_ptr<PopoverPanel> panel_;
    PopoverView* view_ = nullptr;  // owned by the panel
    bool windowMode_ = false;      // what the panel is to be, built or not
    QAction* restartAction_ = nullptr;
    std::vector<QAction*> pauseActions_;  // owned by menu_
    QAction* resumeAction_ = nullptr;     // owned by menu_
    bool keyMonitor_ = false;
    X11ClickMonitor* clickMonitor_ = nullptr;  // a child, while the panel is shown
    // When the panel last closed because another window took the focus or a click landed
    // elsewhere: a click on an icon whose place the tray does not tell (a StatusNotifierItem's)
    // must not open the panel again at once.
    QElapsedTimer closedByClickElsewhere_;
    bool windowPlaced_ = false;
    bool hiding_ = false;
    QTimer placement_;
    int placementChecksLeft_ = 0;
    bool showWhenPlaced_ = false;
};

}  // namespace qbr
