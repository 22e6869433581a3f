// The smallest Qt tray application: one QSystemTrayIcon with a drawn icon and nothing else, the
// floor that bench_tray_idle sets the tray application's idle wake-ups and memory beside.
//
//   bench_bare_tray_icon [Qt options]     (ended by SIGTERM)

#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGreen);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip(QStringLiteral("bare tray icon"));
    icon.show();
    return QApplication::exec();
}
