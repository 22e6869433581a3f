#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qbr::testkit {

// A fresh private folder under the system's temporary folder, removed with everything in it when
// the object goes. Not copyable.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qbr-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name, as a string.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace qbr::testkit
