/*
 * Sorts the arguments in one left-to-right pass into the application's own options, Qt's options
 * and mistakes, and holds the texts for help and version. Help, version and the first mistake end
 * the pass at once, so what follows them is never looked at. Qt's options are only recognised and
 * stepped over; nothing of them is kept in the result.
 */
#include "app_command_line.h"

#include "generated/protocol.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qbr {

namespace {

constexpr std::string_view importLegacyOption = "-QBRImportLegacy";

// Qt's own options (QGuiApplication's, QApplication's and the X platform's), by the name Qt
// gives them; Qt takes each with one dash or two.
constexpr std::array<std::string_view, 16> qtOptionsWithValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qmljsdebugger", "-qwindowgeometry",
    "-qwindowicon", "-qwindowtitle", "-session", "-display", "-geometry", "-title", "-name", "-icon",
    "-style", "-stylesheet"};
constexpr std::array<std::string_view, 5> qtFlags = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

// "--platform" and "-platform=offscreen" as Qt reads them: "-platform".
std::string_view qtName(std::string_view argument) {
    // Only one dash goes: "---platform" becomes "--platform", which matches no name in the tables.
    if (argument.starts_with("--")) argument.remove_prefix(1);
    // Without a "=", find() gives npos and substr() keeps the whole argument.
    return argument.substr(0, argument.find('='));
}

bool contains(const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

AppCommandLine AppCommandLine::parse(const std::vector<std::string>& arguments) {
    AppCommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            line.action = Action::help;
            return line;
        }
        if (argument == "--version") {
            line.action = Action::version;
            return line;
        }
        // Compared whole, so the spelling with two dashes or with "=" counts as an unknown option.
        if (argument == importLegacyOption) {
            line.importLegacy = true;
            continue;
        }
        const std::string_view name = qtName(argument);
        if (argument.size() > 1 && argument[0] == '-' && contains(qtOptionsWithValue, name)) {
            // "-platform=offscreen" carries its value itself, so the next argument is still read
            // as an option.
            if (argument.find('=') != std::string::npos) continue;
            if (i + 1 >= arguments.size()) {
                line.action = Action::mistake;
                line.mistake = "option " + argument + " needs a value";
                return line;
            }
            // The value is skipped unread, whatever it looks like: "-title --help" sets a title
            // and shows no help.
            ++i;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-' && contains(qtFlags, name)) continue;
        line.action = Action::mistake;
        // A lone "-" or an empty string is an unexpected argument, not an option; the size test
        // also comes before the look at the first character.
        line.mistake = argument.size() > 1 && argument[0] == '-' ? "unknown option " + argument
                                                                 : "unexpected argument " + argument;
        return line;
    }
    return line;
}

std::string AppCommandLine::usageText() {
    return "usage: qbr-driver-app [-QBRImportLegacy] [Qt options]\n"
           "\n"
           "The QBR Driver tray application: pairs this computer with the website, keeps the\n"
           "secrets in the desktop keyring and runs the driver from the system tray.\n"
           "\n"
           "options:\n"
           "  -QBRImportLegacy   import the Terminal driver's token, server and key shortly after the\n"
           "                     start, without asking, when the application is not set up yet\n"
           "  --version          print the version and the driver protocol, and exit\n"
           "  -h, --help         print this help and exit\n"
           "\n"
           "Qt options: the options every Qt application takes, such as -platform NAME and\n"
           "-display DISPLAY.\n"
           "\n"
           "exit status: 0 when the application quit or another copy was already running,\n"
           "2 for a bad command line.\n";
}

std::string AppCommandLine::versionText() {
    return std::string("qbr-driver-app ") + DRIVER_VERSION + " (driver protocol " + std::to_string(DRIVER_PROTOCOL) +
           ")\n";
}

}  // namespace qbr
