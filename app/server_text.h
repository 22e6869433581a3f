#pragma once

#include <QString>

namespace qbr::ServerText {

// Text that came from a server (a pairing reply, the app manifest) made fit for where it goes.
// A server may send anything there: a megabyte of version number, line breaks and ESC sequences
// that would forge lines in driver.log or colour the terminal it is read in. Pure: any thread.

// How many characters of a value (a version, a pairing code, a user name) are shown at most, and
// of a message (a server's error detail).
inline constexpr qsizetype valueLimit = 64;
inline constexpr qsizetype messageLimit = 300;

// For the screen: the first `limit` characters of `text`, with "…" in place of the rest. A
// surrogate pair is never split.
QString bounded(const QString& text, qsizetype limit);

// For a log line: the engine's quoting of outside text (at most 300 characters, every control,
// line break and bidirectional override written out as an escape), so a line holds one line.
QString logged(const QString& text);

}  // namespace qbr::ServerText
