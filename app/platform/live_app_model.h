#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qbr {

class AppModel;

// The application's model on the real services — the composition root, the one place that names
// every Linux service: the shared file log, the settings file, the desktop keyring (service = the
// bundle identifier), the XDG autostart entry, the Terminal driver under the home folder with
// `systemctl --user`, one HTTP session for the update checker and the pairing client, the system
// clock, the desktop's idle inhibitor, the real engine, logind's wake signal, Qt's network
// reachability, xdg-open for links and the machine's pretty name for pairing.
//
// childDescriptorLimit: the soft descriptor limit the engine's children start with (see
// DriverConfig); absent: the process's own.
// Main thread only (the model is).
std::unique_ptr<AppModel> liveAppModel(std::optional<std::uint64_t> childDescriptorLimit = std::nullopt);

}  // namespace qbr
