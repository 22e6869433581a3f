// qbr-popover-shots FOLDER — renders the popover in each state that matters (not set up, waiting
// with a code, connecting, online, busy, backoff, stopped with each action, update available,
// Terminal driver found, key check result) and the tray icons, as PNG files in FOLDER. Runs on the
// offscreen platform; the model runs on fakes, so nothing reaches a server or the desktop.
#include "model_on_fakes.h"

#include "pair_flow.h"
#include "pairing_start.h"
#include "popover_panel.h"
#include "popover_view.h"
#include "setup_section.h"
#include "status_item_icon_renderer.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <cstdio>
#include <functional>

namespace qbr {
namespace {

using test::ModelOnFakes;

constexpr qreal scale = 2;

struct Shot {
    const char* file;
    // Brings the model (and the popover, which exists by then) into the state to show.
    std::function<void(ModelOnFakes&, PopoverView&)> prepare;
};

void configured(ModelOnFakes& fakes) {
    fakes.configure();
    fakes.model().setSetupExpanded(false);
}

std::shared_ptr<test::FakeRun> online(ModelOnFakes& fakes) {
    configured(fakes);
    auto run = fakes.connect("alice", "2026.09.01");
    fakes.report(run, [](DriverObserver& o) {
        o.driverJobStarted(41, "browser:linkedin", "browser");
        o.driverJobFinished(41, "browser:linkedin", 0, std::nullopt);
    });
    return run;
}

void stoppedWith(ModelOnFakes& fakes, ExitReason reason) {
    configured(fakes);
    fakes.model().startDriver();
    if (auto run = fakes.run(0)) run->finish(std::move(reason));
    fakes.waitForState(ModelOnFakes::Kind::stopped);
}

const Shot shots[] = {
    {"not-set-up.png", [](ModelOnFakes&, PopoverView&) {}},
    {"waiting-for-approval.png",
     [](ModelOnFakes& fakes, PopoverView& view) {
         view.findChild<QLineEdit*>("serverField")->setText("https://qbr.example.com");
         view.findChild<QPushButton*>("pairButton")->click();
         if (!fakes.pairing->starts.empty()) {
             fakes.pairing->starts[0].completion(PairingStart{"device", "KQ4M-7PZX", "/pair/verify", 600, 5});
         }
     }},
    {"connecting.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         configured(fakes);
         fakes.model().startDriver();
     }},
    {"online-idle.png", [](ModelOnFakes& fakes, PopoverView&) { online(fakes); }},
    {"busy-with-lanes.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         auto run = online(fakes);
         fakes.report(run, [](DriverObserver& o) {
             for (int i = 0; i < 11; ++i) o.driverJobFinished(100 + i, "browser:linkedin", 0, std::nullopt);
             o.driverJobStarted(112, "browser:linkedin:sales", "browser");
             o.driverJobStarted(113, "llm:deepseek", "llm");
             o.driverBusyLanesChanged({"browser:linkedin:sales", "llm:deepseek"});
         });
     }},
    {"backoff-countdown.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         configured(fakes);
         fakes.model().startDriver();
         if (auto run = fakes.run(0)) run->finish(ExitReason::serverUnreachable("connection refused"));
         fakes.waitForState(ModelOnFakes::Kind::backoff);
     }},
    {"stopped-install-ego.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         fakes.egoPath.reset();
         fakes.model().popoverOpened();
         stoppedWith(fakes, ExitReason::noExecutor(""));
     }},
    {"stopped-download-update.png",
     [](ModelOnFakes& fakes, PopoverView&) { stoppedWith(fakes, ExitReason::outOfDate("")); }},
    {"stopped-open-setup.png",
     [](ModelOnFakes& fakes, PopoverView&) { stoppedWith(fakes, ExitReason::tokenRevoked("HTTP 401")); }},
    {"stopped-key-rejected.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         fakes.secrets->write("sk-deepseekk3y9", SecretAccount::llmKey);
         stoppedWith(fakes, ExitReason::llmKeyRejected("DeepSeek answered HTTP 401"));
     }},
    {"update-available.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         fakes.serveManifest(R"({"app_version": "2026.10.1", "dmg_url": "/downloads/qbr-driver.deb"})");
         online(fakes);
         fakes.model().refreshManifest();
         ModelOnFakes::pump([&] { return fakes.model().updateAvailable(); });
     }},
    {"terminal-driver-found.png",
     [](ModelOnFakes& fakes, PopoverView&) {
         fakes.installLegacy("QBR_SERVER_URL=https://qbr.example.com\nQBR_DRIVER_TOKEN=qbr_legacy_7f3a\n"
                             "QBR_LLM_API_KEY=sk-legacykey42\n");
         fakes.model().setSetupExpanded(false);
         fakes.model().popoverOpened();
     }},
    {"key-check-result.png",
     [](ModelOnFakes& fakes, PopoverView& view) {
         configured(fakes);
         fakes.model().setSetupExpanded(true);
         ModelOnFakes::settle();
         view.findChild<QLineEdit*>("serverField")->setText(fakes.server);
         view.findChild<QLineEdit*>("keyField")->setText("sk-typedkey5c2e");
         view.findChild<QPushButton*>("checkKeyButton")->click();
         ModelOnFakes::pump([&] { return !view.setup()->findChild<QWidget*>("keyResult")->isHidden(); });
     }},
};

bool save(const QImage& image, const QString& path) {
    if (image.save(path, "PNG")) {
        std::printf("%s\n", qPrintable(path));
        return true;
    }
    std::fprintf(stderr, "qbr-popover-shots: cannot write %s\n", qPrintable(path));
    return false;
}

bool render(const Shot& shot, const QDir& folder) {
    ModelOnFakes fakes;
    auto* view = new PopoverView(fakes.model(), [&fakes] { return fakes.clock->now(); }, [] {});
    PopoverPanel panel(view);
    panel.show();
    // As the menu bar does each time the panel opens.
    fakes.model().popoverOpened();
    ModelOnFakes::settle();
    shot.prepare(fakes, *view);
    ModelOnFakes::settle();
    panel.setContentSize(view->contentSize());
    ModelOnFakes::settle();
    QImage image(panel.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    panel.render(&image);
    return save(image, folder.filePath(QString::fromUtf8(shot.file)));
}

// The six icons with and without the update badge, large, on a light and a dark strip.
bool renderIcons(const QDir& folder) {
    constexpr Connection connections[] = {Connection::notSetUp, Connection::connecting, Connection::online,
                                          Connection::busy,     Connection::offline,    Connection::stopped};
    constexpr int cell = 56;
    constexpr qreal ratio = 3;
    QImage sheet(int(6 * cell * scale), int(4 * cell * scale), QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(scale);
    QPainter painter(&sheet);
    painter.fillRect(QRectF(0, 0, 6 * cell, 2 * cell), QColor(0xf2, 0xf2, 0xf2));
    painter.fillRect(QRectF(0, 2 * cell, 6 * cell, 2 * cell), QColor(0x2b, 0x2b, 0x2b));
    for (int row = 0; row < 4; ++row) {
        const bool dark = row >= 2;
        const bool badge = row % 2 == 1;
        for (int i = 0; i < 6; ++i) {
            QImage icon = StatusItemIconRenderer::image(connections[i], badge, dark ? Qt::white : Qt::black, ratio * scale);
            icon.setDevicePixelRatio(scale);
            painter.drawImage(QPointF(i * cell + (cell - 18 * ratio) / 2, row * cell + (cell - 18 * ratio) / 2), icon);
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: qbr-popover-shots FOLDER\n");
        return 64;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.absolutePath())) {
        std::fprintf(stderr, "qbr-popover-shots: cannot create %s\n", argv[1]);
        return 73;
    }
    bool ok = qbr::renderIcons(folder);
    for (const auto& shot : qbr::shots) ok = qbr::render(shot, folder) && ok;
    return ok ? 0 : 1;
}
