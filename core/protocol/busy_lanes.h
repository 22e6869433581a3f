#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace qbr {

// The lanes of the running jobs as a poll sends them in its "busy" value: in ascending byte
// order, comma-joined, the whole percent-encoded as Python's urllib.parse.quote does with its
// default safe set (letters, digits and "_.-~/" stay, every other byte becomes %XX). The encoded
// text is kept and changed in place as lanes come and go, so a poll sent while hundreds of jobs
// run copies the text instead of encoding every lane again.
//
// Not thread-safe: the owner guards it.
class BusyLanes {
public:
    BusyLanes() = default;
    BusyLanes(std::initializer_list<std::string> lanes) {
        for (const std::string& lane : lanes) add(lane);
    }

    // A lane already held is left as it is.
    void add(const std::string& lane);
    // A lane not held: nothing.
    void remove(const std::string& lane);
    bool empty() const { return lanes_.empty(); }
    std::size_t size() const { return lanes_.size(); }
    // The encoded value; empty when no lane is held.
    const std::string& query() const { return query_; }

    // text with every byte outside the safe set as %XX.
    static std::string quote(std::string_view text);

private:
    // Where the lane at `it` begins in query_ (its separator, when it has one, comes before it).
    std::size_t offsetOf(std::map<std::string, std::size_t>::const_iterator it) const;

    std::map<std::string, std::size_t> lanes_;  // lane -> the length of its encoded text
    std::string query_;
};

}  // namespace qbr
