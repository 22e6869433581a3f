// qbr-popover-shots [--dark] [--long] [--height N] FOLDER — renders the popover in each state that
// matters (not set up, waiting with a code, connecting, online, busy, backoff, stopped with each
// action, update available, keyring locked, Terminal driver found with Setup closed and open, key check result)
// and the tray icons, as PNG files in FOLDER: each state at 1× as NAME.png and at 2× as
// NAME@2x.png. --dark uses a dark palette, --long long real values (a 60-character executor path,
// a 70-character server URL, a 20-character version, a long error), --height N keeps each panel
// within a screen N points tall, as the menu bar does, scrolling what does not fit. A state whose layout cuts off or overlaps text is named on standard error, and the
// tool then exits 1. Runs on the offscreen platform; the model runs on fakes, so nothing reaches a
// server or the desktop.
#include "layout_check.h"
#include "popover_states.h"

#include "popover_placement.h"
#include "status_item_icon_renderer.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qbr {
namespace {

bool save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG")) {
        std::printf("%s\n", qPrintable(path));
        return true;
    }
    std::fprintf(stderr, "qbr-popover-shots: cannot write %s\n", qPrintable(path));
    return false;
}

bool render(const shots::PopoverState& state, const shots::PopoverValues& values, const QPalette& palette,
            std::optional<int> screenHeight, const QDir& folder) {
    shots::StagedPopover staged(state, values, palette);
    PopoverPanel& panel = staged.panel();
    if (screenHeight) {
        // As the menu bar keeps the panel on a screen this tall.
        const QSizeF border(2 * PopoverPanel::border, 2 * PopoverPanel::border);
        const QRectF screen(0, 0, PopoverView::width, *screenHeight);
        panel.setContentSize((PopoverPlacement::fitted(QSizeF(staged.view().contentSize()) + border, screen) - border).toSize());
        test::ModelOnFakes::settle();
    }
    bool ok = true;
    for (const QString& fault : shots::layoutFaults(panel)) {
        std::fprintf(stderr, "qbr-popover-shots: %s: %s\n", state.name, qPrintable(fault));
        ok = false;
    }
    for (const qreal ratio : {1.0, 2.0}) {
        QImage image(panel.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        panel.render(&image);
        const QString name = QString::fromUtf8(state.name) + (ratio > 1 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
        ok = save(image, folder.filePath(name)) && ok;
    }
    return ok;
}

// The six icons with and without the update badge on a light and a dark strip: each at the
// 16, 22, 24 and 32 pixels a tray gives it, pixel for pixel, then the 22-pixel one enlarged three
// times without smoothing, so every pixel can be seen.
bool renderIcons(const QDir& folder) {
    constexpr Connection connections[] = {Connection::notSetUp, Connection::connecting, Connection::online,
                                          Connection::busy,     Connection::offline,    Connection::stopped};
    constexpr int shown[] = {16, 22, 24, 32};
    constexpr int gap = 6, magnified = 22, zoom = 3, row = 3 * magnified + 2 * gap;
    constexpr int cell = 16 + 22 + 24 + 32 + magnified * zoom + 6 * gap;
    QImage sheet(6 * cell, 4 * row, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    painter.fillRect(QRect(0, 0, 6 * cell, 2 * row), QColor(0xf2, 0xf2, 0xf2));
    painter.fillRect(QRect(0, 2 * row, 6 * cell, 2 * row), QColor(0x2b, 0x2b, 0x2b));
    for (int line = 0; line < 4; ++line) {
        const bool dark = line >= 2;
        const bool badge = line % 2 == 1;
        const QColor tint = dark ? Qt::white : Qt::black;
        for (int i = 0; i < 6; ++i) {
            int x = i * cell + gap;
            for (int pixels : shown) {
                painter.drawImage(QPoint(x, line * row + (row - pixels) / 2),
                                  StatusItemIconRenderer::image(connections[i], badge, tint, pixels));
                x += pixels + gap;
            }
            const QImage big = StatusItemIconRenderer::image(connections[i], badge, tint, magnified)
                                   .scaled(magnified * zoom, magnified * zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            painter.drawImage(QPoint(x, line * row + gap), big);
        }
    }
    painter.end();
    return save(sheet, folder.filePath("tray-icons.png"));
}

}  // namespace
}  // namespace qbr

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    bool dark = false;
    bool longValues = false;
    std::optional<int> screenHeight;
    const char* folderArgument = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dark") == 0) {
            dark = true;
        } else if (std::strcmp(argv[i], "--long") == 0) {
            longValues = true;
        } else if (std::strcmp(argv[i], "--height") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            screenHeight = std::atoi(argv[++i]);
        } else if (!folderArgument && argv[i][0] != '-') {
            folderArgument = argv[i];
        } else {
            folderArgument = nullptr;
            break;
        }
    }
    if (!folderArgument) {
        std::fprintf(stderr, "usage: qbr-popover-shots [--dark] [--long] [--height N] FOLDER\n");
        return 64;
    }
    const QDir folder(QString::fromLocal8Bit(folderArgument));
    if (!QDir().mkpath(folder.absolutePath())) {
        std::fprintf(stderr, "qbr-popover-shots: cannot create %s\n", folderArgument);
        return 73;
    }
    const QPalette palette = dark ? qbr::shots::darkPalette() : qbr::shots::lightPalette();
    const auto values = longValues ? qbr::shots::PopoverValues::longest() : qbr::shots::PopoverValues::typical();
    bool ok = qbr::renderIcons(folder);
    for (const auto& state : qbr::shots::popoverStates()) ok = qbr::render(state, values, palette, screenHeight, folder) && ok;
    return ok ? 0 : 1;
}
