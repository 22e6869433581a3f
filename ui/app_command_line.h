#pragma once

#include <string>
#include <vector>

namespace qbr {

// What the tray application's command line asks, read before any Qt object exists, so that
// --help, --version and a mistake are answered without a display. Besides its own options the
// application takes the options every Qt application takes (-platform NAME, -display DISPLAY, …),
// which QApplication reads and removes itself; anything else is a mistake.
struct AppCommandLine {
    enum class Action { run, help, version, mistake };

    Action action = Action::run;
    bool importLegacy = false;  // -QBRImportLegacy
    std::string mistake;        // what is wrong, for Action::mistake

    // The arguments after the program's name. --help and --version win over anything after them,
    // as they do for qbr-driver; a mistake before them is reported.
    static AppCommandLine parse(const std::vector<std::string>& arguments);
    static std::string usageText();
    static std::string versionText();
};

}  // namespace qbr
