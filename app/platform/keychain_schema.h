#pragma once

// The libsecret schema of the application's keyring items. Only code that talks to libsecret
// includes this (it pulls in GLib, which must come before any Qt header: GLib names a struct
// member "signals", which Qt defines as a keyword).

#include <libsecret/secret.h>

namespace qbr {

// Attributes "service" and "account", both strings. Lookups match by these two attributes
// alone (not by the schema's name), so an item is found whichever tool stored it.
// A constant: any thread.
const SecretSchema* keychainSchema();

}  // namespace qbr
