/*
 * Turns the server's JSON reply into a manifest, all or nothing: a decode error in one member
 * discards those already read.
 */
#include "app_manifest.h"

#include "typed_json.h"

namespace qbr {

std::optional<AppManifest> AppManifest::decode(std::string_view body, std::string* error) {
    try {
        const auto json = TypedJSON::object(body);
        AppManifest manifest;
        manifest.appVersion = TypedJSON::optionalString(json, "app_version");
        manifest.dmgURL = TypedJSON::optionalString(json, "dmg_url");
        manifest.protocolVersion = TypedJSON::optionalInteger(json, "protocol");
        manifest.driverVersion = TypedJSON::optionalString(json, "driver_version");
        manifest.egoInstallURL = TypedJSON::optionalString(json, "ego_install_url");
        return manifest;
    } catch (const TypedJSON::DecodeError& failure) {
        // Only decode errors become an absent result; other exceptions reach the caller. On
        // success `error` keeps its old content.
        if (error) *error = std::string("bad manifest: ") + failure.what();
    }
    return std::nullopt;
}

}  // namespace qbr
