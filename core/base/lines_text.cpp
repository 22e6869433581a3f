#include "base/lines_text.h"

#include "base/py_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace qbr {

LinesText LinesText::of(const std::vector<std::string>& lines) {
    LinesText text;
    for (const std::string& line : lines) text.add(line);
    return text;
}

namespace {

// Calls onLine(line) for each line of the slice, in order; stops early when it returns false.
template <class OnLine>
void eachLine(LinesSlice lines, OnLine&& onLine) {
    const char* at = lines.text.data();
    const char* const end = at + lines.text.size();
    while (at < end) {
        const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!feed) feed = end;
        if (!onLine(std::string_view(at, static_cast<std::size_t>(feed - at)))) return;
        at = feed + 1;
    }
}

constexpr std::string_view separator = ", ";

}  // namespace

std::size_t LinesText::encode(LinesSlice lines, std::string& into, std::size_t upTo) {
    std::size_t count = 0;
    eachLine(lines, [&](std::string_view line) {
        const std::size_t before = into.size();
        if (count > 0) into.append(separator);
        PyJSON::writeString(line, into);
        if (count > 0 && into.size() > upTo) {
            into.resize(before);
            return false;
        }
        ++count;
        return true;
    });
    return count;
}

std::size_t LinesText::encodedSize(LinesSlice lines) {
    std::string scratch;
    std::size_t size = 0;
    eachLine(lines, [&](std::string_view line) {
        scratch.clear();
        PyJSON::writeString(line, scratch);
        size += scratch.size() + (size ? separator.size() : 0);
        return true;
    });
    return size;
}

std::vector<std::string> LinesText::decode(LinesSlice lines) {
    std::vector<std::string> decoded;
    decoded.reserve(lines.count);
    std::string scratch;
    eachLine(lines, [&](std::string_view line) {
        scratch.clear();
        PyJSON::writeString(line, scratch);
        decoded.push_back(nlohmann::json::parse(scratch).get<std::string>());
        return true;
    });
    return decoded;
}

namespace {

// The slice cut after its first `count` lines, which end at byte `end` of its text.
std::pair<LinesSlice, LinesSlice> cutAt(LinesSlice lines, std::size_t end, std::size_t count) {
    return {{lines.text.substr(0, end), count}, {lines.text.substr(end), lines.count - count}};
}

}  // namespace

std::pair<LinesSlice, LinesSlice> LinesText::cut(LinesSlice lines, std::size_t count) {
    std::size_t end = 0, seen = 0;
    eachLine(lines, [&](std::string_view line) {
        if (seen == count) return false;
        end += line.size() + perLine;
        ++seen;
        return true;
    });
    return cutAt(lines, end, seen);
}

std::pair<LinesSlice, LinesSlice> LinesText::halve(LinesSlice lines) {
    if (lines.count < 2) return {lines, {}};
    // The line feed at or after the middle ends the first half, unless it ends the last line: then
    // the one before it does.
    const std::string_view text = lines.text;
    std::size_t feed = text.find('\n', text.size() / 2);
    if (feed + 1 >= text.size()) feed = text.rfind('\n', text.size() - 2);
    const std::size_t end = feed + 1;
    return cutAt(lines, end, static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(end), '\n')));
}

}  // namespace qbr
