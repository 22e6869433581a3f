#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbr {

// The manifest the server publishes at "/driver/app.json": what the newest app is and where to
// get it. Every member is optional; a member of the wrong JSON type makes the whole manifest
// undecodable, since a server that sends it is not one we understand.
// A value: any thread.
struct AppManifest {
    std::optional<std::string> appVersion;     // "app_version"
    std::optional<std::string> dmgURL;         // "dmg_url"
    std::optional<std::int64_t> protocolVersion;  // "protocol"
    std::optional<std::string> driverVersion;  // "driver_version"
    std::optional<std::string> egoInstallURL;  // "ego_install_url"

    bool operator==(const AppManifest&) const = default;

    // Decodes a reply body (empty counts as no object). On failure returns absent and, when
    // `error` is given, describes why.
    static std::optional<AppManifest> decode(std::string_view body, std::string* error = nullptr);
};

}  // namespace qbr
