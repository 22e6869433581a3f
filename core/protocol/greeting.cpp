/*
 * Builds the greeting from the server's JSON reply, putting fallbacks where fields are absent; the
 * settings are parsed from the same whole reply.
 */
#include "protocol/greeting.h"

#include "base/py_value.h"

namespace qbr {

Greeting Greeting::from(const nlohmann::json& reply) {
    Greeting greeting;
    if (const nlohmann::json* protocol = member(reply, "protocol"); protocol != nullptr && !protocol->is_null()) {
        greeting.protocol = pyInt(protocol);
        // At most one of the two protocol fields is ever set.
        if (!greeting.protocol) greeting.unreadableProtocol = pyStr(protocol).value_or("?");
    }
    // Null when the reply has no "user"; the lookups below pass it on unchecked.
    const nlohmann::json* user = member(reply, "user");
    greeting.username = pyStr(member(user, "username")).value_or("?");
    greeting.userIdText = pyStr(member(user, "id")).value_or("?");
    greeting.userId = pyInt(member(user, "id")).value_or(0);
    greeting.driverVersion = pyStr(member(reply, "driver_version")).value_or("");
    greeting.settings = ServerSettings::from(reply);
    return greeting;
}

}  // namespace qbr
