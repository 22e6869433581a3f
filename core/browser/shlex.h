#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// Cuts a command line into words the way a POSIX shell does: blanks separate words, single quotes
// keep everything literally, double quotes keep everything but \" \\ \$ \` and line continuations,
// a backslash outside quotes escapes any character. Quotes do not end a word ('a'"b"c is abc).
// Pure; safe from any thread.
namespace Shlex {

// A line that cannot be split: "No closing quotation" or "No escaped character".
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text), message(text) {}
    std::string message;
};

std::vector<std::string> split(std::string_view text);

}  // namespace Shlex
}  // namespace qbr
