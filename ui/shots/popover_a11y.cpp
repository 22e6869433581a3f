// qbr-popover-a11y [STATE]: shows the popover in one of the screenshot tool's states (on the model
// on fakes) as a window on the display it is given, for a screen reader or a test to read over
// AT-SPI. Each line read from standard input names another state to bring the same popover into;
// "quit" or the end of input ends it. It prints "ready STATE" once each state is shown.
#include "popover_states.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

const qbr::shots::PopoverState* stateNamed(const std::string& name) {
    for (const auto& state : qbr::shots::popoverStates()) {
        if (name == state.name) return &state;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string first = argc > 1 ? argv[1] : "not-set-up";
    const auto* state = stateNamed(first);
    if (!state) {
        std::fprintf(stderr, "qbr-popover-a11y: no state named %s\n", first.c_str());
        return 2;
    }
    qbr::shots::StagedPopover staged(*state, qbr::shots::PopoverValues::typical(), QApplication::palette());
    // Opened the way the tray opens it: on the state it is in.
    staged.panel().hide();
    staged.panel().show();
    staged.panel().activateWindow();
    std::printf("ready %s\n", first.c_str());
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            QApplication::quit();
            return;
        }
        if (const auto* next = stateNamed(line)) {
            staged.enter(*next, qbr::shots::PopoverValues::typical());
            std::printf("ready %s\n", line.c_str());
        } else {
            std::printf("unknown %s\n", line.c_str());
        }
        std::fflush(stdout);
    });
    return QApplication::exec();
}
