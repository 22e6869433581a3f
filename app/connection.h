#pragma once

namespace qbr {

// How the tray icon shows the driver, derived by the app model from whether the app is set up and
// the supervisor's state (AppModel::connection()). The icon renderer draws one picture per case.
// A plain enumeration: any thread.
enum class Connection {
    notSetUp,    // no stored token or no server URL
    connecting,  // a run was launched and has not greeted the server yet
    online,      // running, no job
    busy,        // running, at least one lane runs a job
    offline,     // idle, or waiting out a backoff
    stopped,     // the last run ended with a reason the user must see
};

}  // namespace qbr
