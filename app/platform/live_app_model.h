#pragma once

#include <memory>

namespace qbr {

class AppModel;

// The application's model on the real services — the composition root, the one place that names
// every Linux service: the shared file log, the settings file, the desktop keyring (service = the
// bundle identifier), the XDG autostart entry, the Terminal driver under the home folder with
// `systemctl --user`, one HTTP session for the update checker and the pairing client, the system
// clock, the desktop's idle inhibitor, the real engine, logind's wake signal, Qt's network
// reachability, xdg-open for links and the machine's pretty name for pairing.
//
// Main thread only (the model is).
std::unique_ptr<AppModel> liveAppModel();

}  // namespace qbr
