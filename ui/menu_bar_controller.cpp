#include "menu_bar_controller.h"

#include "app_log.h"
#include "app_model.h"
#include "driver_supervisor.h"
#include "pause_controller.h"
#include "platform/desktop_system_tray.h"
#include "platform/x11_click_monitor.h"
#include "platform/x11_window_hints.h"
#include "popover_panel.h"
#include "popover_placement.h"
#include "popover_view.h"
#include "status_item_icon_renderer.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace qbr {

namespace {

// A focus loss or a click elsewhere this recent explains the click on the icon that follows it.
constexpr qint64 clickElsewhereWindowMs = 300;
// An XEmbed tray places the icon a moment after it is shown: until then the icon reports the top
// left corner of the screen. Its colour is read, and a panel that was open is shown below it,
// once it is there (or after this many checks, when the tray really is in the corner).
constexpr int placementIntervalMs = 250;
constexpr int placementChecks = 20;

bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace

MenuBarController::MenuBarController(AppModel& model, std::function<void()> quit, Now now,
                                     std::unique_ptr<SystemTray> tray, QObject* parent)
    : QObject(parent),
      model_(model),
      tray_(tray ? std::move(tray) : std::make_unique<DesktopSystemTray>()),
      quit_(quit),
      now_(std::move(now)) {
    setupStatusItem();
    placement_.setInterval(placementIntervalMs);
    connect(&placement_, &QTimer::timeout, this, [this] {
        if (!iconPlaced() && --placementChecksLeft_ > 0) return;
        placement_.stop();
        updateIcon();
        if (showWhenPlaced_) {
            showWhenPlaced_ = false;
            showPopover();
        }
    });
    observe();
    updateIcon();

    menu_ = std::make_unique<QMenu>();
    menu_->addAction(QStringLiteral("Open QBR Driver"), this, &MenuBarController::showPopover);
    menu_->addSeparator();
    PauseController& pause = model_.pause();
    pauseActions_ = {
        menu_->addAction(QStringLiteral("Pause for 1 hour"), this, [&pause] { pause.pauseFor(PauseSchedule::oneHour); }),
        menu_->addAction(QStringLiteral("Pause until tomorrow"), this, [&pause] { pause.pauseUntilTomorrow(); }),
        menu_->addAction(QStringLiteral("Pause until resumed"), this, [&pause] { pause.pauseUntilResumed(); }),
    };
    resumeAction_ = menu_->addAction(QStringLiteral("Resume"), this, [&pause] { pause.resume(); });
    menu_->addSeparator();
    restartAction_ = menu_->addAction(QStringLiteral("Restart"), this, [this] { model_.restartDriver(); });
    menu_->addAction(QStringLiteral("Open log"), this, [this] { model_.openLog(); });
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Quit"), this, [quit] {
        if (quit) quit();
    });
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarController::updateMenu);
    updateMenu();
    statusItem_->setContextMenu(menu_.get());
    connect(tray_.get(), &SystemTray::availabilityChanged, this, &MenuBarController::trayAvailabilityChanged);
    if (tray_->available()) {
        statusItem_->show();
        waitForIconPlace(false);
    } else {
        windowMode_ = true;
    }
}

MenuBarController::~MenuBarController() {
    stopMonitors();
    if (statusItem_) statusItem_->setContextMenu(nullptr);
}

void MenuBarController::setupStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) statusItemClicked();
    });
}

void MenuBarController::trayAvailabilityChanged(bool available) {
    const bool wasShown = isPopoverShown() || showWhenPlaced_;
    if (isPopoverShown()) hidePopover();
    showWhenPlaced_ = false;
    placement_.stop();
    windowMode_ = !available;
    if (panel_) panel_->setWindowMode(windowMode_);
    // Hidden and shown again, the icon is placed in the tray that is there now.
    statusItem_->hide();
    if (available) {
        statusItem_->show();
        waitForIconPlace(wasShown);
    } else if (wasShown) {
        showPopover();
    }
}

bool MenuBarController::iconPlaced() const {
    const QRect icon = statusItem_->geometry();
    // A StatusNotifierItem host tells no place at all: nothing to wait for.
    return icon.isEmpty() || icon.topLeft() != QPoint(0, 0);
}

void MenuBarController::waitForIconPlace(bool thenShowPopover) {
    showWhenPlaced_ = thenShowPopover;
    placementChecksLeft_ = placementChecks;
    placement_.start();
}

PopoverPanel& MenuBarController::panel() {
    setupWindow();
    return *panel_;
}

PopoverView& MenuBarController::view() {
    setupWindow();
    return *view_;
}

void MenuBarController::setupWindow() {
    if (panel_) return;
    view_ = new PopoverView(model_, now_, quit_);
    panel_ = std::make_unique<PopoverPanel>(view_);
    panel_->setWindowMode(windowMode_);
    QPointer<MenuBarController> self(this);
    connect(view_, &PopoverView::layoutChanged, this, [self] {
        // The layout settles within this turn; read its size on the next one.
        QMetaObject::invokeMethod(
            self,
            [self] {
                if (self) self->contentSizeChanged(QSizeF(self->view_->contentSize()));
            },
            Qt::QueuedConnection);
    });
    connect(panel_.get(), &PopoverPanel::deactivated, this, [this] {
        // An ordinary window stays open behind the one that took the focus; and the panel that
        // hidePopover() is hiding loses the focus on its way out, which is no click elsewhere.
        if (!isPopoverShown() || isWindowMode() || hiding_) return;
        closedByClickElsewhere_.start();
        AppLog::debug(AppLog::menuBar(), QStringLiteral("[MenuBar] another window took the focus"));
        hidePopover();
    });
}

void MenuBarController::observe() {
    // The icon follows on the next turn, after everything the change belongs to has been stored.
    connect(&model_, &AppModel::changed, this, &MenuBarController::updateIcon, Qt::QueuedConnection);
    connect(&model_.pause(), &PauseController::changed, this, [this] {
        if (menu_) updateMenu();
    });
}

void MenuBarController::updateIcon() {
    const Connection connection = model_.connection();
    const QColor tint =
        tray_->foreground(statusItem_->geometry()).value_or(QGuiApplication::palette().color(QPalette::WindowText));
    statusItem_->setIcon(StatusItemIconRenderer::icon(connection, model_.updateAvailable(), tint));
    statusItem_->setToolTip(StatusItemIconRenderer::tooltip(connection, model_.supervisor().busyLanes(),
                                                            model_.updateAvailable(), model_.pause().title()));
}

void MenuBarController::updateMenu() {
    const bool paused = model_.pause().paused();
    restartAction_->setEnabled(model_.isConfigured() && !paused);
    // The tray's menu may be shown by the desktop from a copy (a StatusNotifierItem's), so the
    // entries follow the state as it changes, not only when the menu opens.
    for (QAction* action : pauseActions_) action->setVisible(!paused);
    resumeAction_->setVisible(paused);
}

bool MenuBarController::isPopoverShown() const { return panel_ && panel_->isVisible(); }

bool MenuBarController::isWindowMode() const { return windowMode_; }

void MenuBarController::statusItemClicked() {
    if (isPopoverShown()) {
        hidePopover();
        return;
    }
    if (closedByClickElsewhere_.isValid() && closedByClickElsewhere_.elapsed() < clickElsewhereWindowMs) return;
    showPopover();
}

void MenuBarController::showPopover() {
    // An XEmbed tray that has not placed the icon yet: the panel follows once it has, below it.
    if (!isWindowMode() && placement_.isActive() && !iconPlaced()) {
        showWhenPlaced_ = true;
        return;
    }
    setupWindow();
    model_.popoverOpened();
    // What changed while the panel was hidden (the setup section opened once the keyring answered,
    // say) reached no layout: a window that is not shown gets no layout requests, and the sizes
    // its layouts keep for their widgets (the scrolled column's above all) stay the old ones. They
    // are all measured afresh before the size is taken, since a window grown after it is shown
    // stays where it was placed for its first size (on Wayland the compositor places it, once).
    for (QWidget* widget : view_->findChildren<QWidget*>()) widget->updateGeometry();
    for (QLayout* layout : view_->findChildren<QLayout*>()) layout->activate();
    panel_->setContentSize(fittedContentSize(QSizeF(view_->contentSize())).toSize());
    if (isWindowMode()) {
        // An ordinary window keeps the place the user gave it; it starts in the middle.
        if (!windowPlaced_) {
            QScreen* screen = QGuiApplication::primaryScreen();
            if (screen != nullptr) {
                panel_->move(PopoverPlacement::centred(QSizeF(panel_->size()), QRectF(screen->availableGeometry())).toPoint());
            }
            windowPlaced_ = true;
        }
        X11WindowHints::showInTaskbar(panel_.get());
    } else {
        position();
        X11WindowHints::skipTaskbar(panel_.get());
    }
    // A minimized window is shown already, as far as Qt is concerned: it must be restored.
    if (panel_->isMinimized()) panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    // Qt's own request for the focus is the application's, which a window manager may refuse for
    // a window that had no input of late; a second launch is the user's request.
    if (isWindowMode()) X11WindowHints::bringToFront(panel_.get());
    stopMonitors();
    installMonitors();
    AppLog::debug(AppLog::menuBar(), QStringLiteral("[MenuBar] popover shown"));
}

void MenuBarController::hidePopover() {
    hiding_ = true;
    if (panel_) panel_->hide();
    hiding_ = false;
    stopMonitors();
    AppLog::debug(AppLog::menuBar(), QStringLiteral("[MenuBar] popover hidden"));
}

void MenuBarController::contentSizeChanged(const QSizeF& wanted) {
    const QSizeF size = fittedContentSize(wanted);
    if (!PopoverPlacement::needsResize(QSizeF(view_->size()), size)) return;
    panel_->setContentSize(size.toSize());
    if (isPopoverShown() && !isWindowMode()) position();
}

QScreen* MenuBarController::panelScreen() const {
    QScreen* screen = nullptr;
    if (isWindowMode()) {
        if (windowPlaced_) screen = panel_->screen();
    } else if (!onWayland()) {
        screen = QGuiApplication::screenAt(anchor().center().toPoint());
    }
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

QRectF MenuBarController::anchor() const {
    const QRect icon = statusItem_->geometry();
    return icon.isValid() && !icon.isEmpty() ? QRectF(icon) : QRectF(QCursor::pos(), QSizeF(0, 0));
}

QSizeF MenuBarController::fittedContentSize(const QSizeF& wanted) const {
    if (!(wanted.width() > 0 && wanted.height() > 0)) return wanted;
    QScreen* screen = panelScreen();
    if (screen == nullptr) return wanted;
    QRectF visible(screen->availableGeometry());
    // A window's title bar takes room too, once the window manager has framed it.
    if (isWindowMode()) visible.setHeight(visible.height() - (panel_->frameGeometry().height() - panel_->height()));
    const QSizeF border(2 * PopoverPanel::border, 2 * PopoverPanel::border);
    return PopoverPlacement::fitted(wanted + border, visible) - border;
}

void MenuBarController::position() {
    const QSizeF size(panel_->size());
    QScreen* screen = panelScreen();
    QPointF origin;
    if (onWayland()) {
        if (screen == nullptr) return;
        origin = PopoverPlacement::centred(size, QRectF(screen->availableGeometry()));
    } else {
        std::optional<QRectF> visible;
        if (screen != nullptr) visible = QRectF(screen->availableGeometry());
        origin = PopoverPlacement::below(anchor(), size, visible);
    }
    panel_->move(origin.toPoint());
}

void MenuBarController::installMonitors() {
    qApp->installEventFilter(this);
    keyMonitor_ = true;
    // An ordinary window stays open whatever is clicked beside it.
    if (!isWindowMode()) {
        clickMonitor_ = new X11ClickMonitor(this);
        connect(clickMonitor_, &X11ClickMonitor::pressed, this, [this] { mousePressedAt(QCursor::pos()); });
    }
}

void MenuBarController::stopMonitors() {
    if (keyMonitor_ && qApp) qApp->removeEventFilter(this);
    keyMonitor_ = false;
    if (clickMonitor_ != nullptr) {
        // The click that closes the panel is still being reported by it.
        clickMonitor_->disconnect(this);
        clickMonitor_->deleteLater();
        clickMonitor_ = nullptr;
    }
}

void MenuBarController::mousePressedAt(const QPoint& at) {
    if (!isPopoverShown() || isWindowMode() || hiding_) return;
    // A drop-down's list may reach past the panel; a click on it belongs to the panel.
    if (QApplication::activePopupWidget() != nullptr) return;
    if (panel_->frameGeometry().contains(at)) return;
    const QRect icon = statusItem_->geometry();
    const bool iconKnown = icon.isValid() && !icon.isEmpty();
    if (iconKnown && icon.contains(at)) return;
    // Where the tray tells no place, this press may have been on the icon, whose click follows.
    if (!iconKnown) closedByClickElsewhere_.start();
    AppLog::debug(AppLog::menuBar(), QStringLiteral("[MenuBar] a click outside the panel at %1,%2").arg(at.x()).arg(at.y()));
    hidePopover();
}

bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
    // Escape closes the innermost thing open: a drop-down's list (a popup of its own) closes
    // itself and leaves the panel open.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        isPopoverShown() && QApplication::activePopupWidget() == nullptr) {
        AppLog::debug(AppLog::menuBar(), QStringLiteral("[MenuBar] Escape pressed"));
        hidePopover();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace qbr
