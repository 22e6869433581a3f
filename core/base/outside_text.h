#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qbr {

// How many characters of a text from outside the engine a message quotes at most.
inline constexpr std::size_t kQuoteLimit = 300;

// Text from outside the engine (a server's reply, a provider's answer, a job's fields, what an
// executor printed) made fit to quote in a log line or an error message. Invalid UTF-8 becomes
// U+FFFD; the first `limit` characters are kept; control characters are written as Python's
// repr() writes them (\n, \r, \t, \x1b, \x9b, \u2028), so nothing quoted can colour a terminal,
// move its cursor or start a line of its own that reads like the engine's. Pure, any thread.
std::string outsideText(std::string_view text, std::size_t limit = kQuoteLimit);

// A reply's body quoted as outsideText() quotes it, except an HTML page (a proxy's or a web
// server's error page): that is quoted by its <title>, blanks and line breaks in it made single
// spaces, or by its first line when it has no title, so that one failed call stays one readable
// log line. Pure, any thread.
std::string outsideBody(std::string_view body, std::size_t limit = kQuoteLimit);

}  // namespace qbr
