#include "app_manifest.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace qbr {
namespace {

struct DecodeFailure {
    std::string description;
};

const nlohmann::json* present(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw DecodeFailure{std::string("\"") + key + "\" is not a string"};
    return value->get<std::string>();
}

std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    throw DecodeFailure{std::string("\"") + key + "\" is not an integer"};
}

}  // namespace

std::optional<AppManifest> AppManifest::decode(std::string_view body, std::string* error) {
    try {
        const auto json = nlohmann::json::parse(body);
        if (!json.is_object()) throw DecodeFailure{"the manifest is not a JSON object"};
        AppManifest manifest;
        manifest.appVersion = text(json, "app_version");
        manifest.dmgURL = text(json, "dmg_url");
        manifest.protocolVersion = integer(json, "protocol");
        manifest.driverVersion = text(json, "driver_version");
        manifest.egoInstallURL = text(json, "ego_install_url");
        return manifest;
    } catch (const DecodeFailure& failure) {
        if (error) *error = "bad manifest: " + failure.description;
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = std::string("bad manifest: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace qbr
