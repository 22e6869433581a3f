#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qbr {

class LogSink;
struct Job;

// Puts a browser job's files on disk before its executor starts: each file is downloaded into a
// fresh private job folder under ~/.cache/qbr (folder 0700, files 0600), checked against its
// SHA-256, and every placeholder "__QBR_FILE_<stem>__" in the payload becomes the file's path.
// The worker removes the job folder with cleanup() however the job ends.
// Stateless; safe from any thread (each staging makes its own job folder).
class FileStager {
public:
    // Fetches url into the file dest and returns the lower-case hex SHA-256 of what it received.
    using Download = std::function<std::string(const std::string& url, const std::string& dest)>;

    // Stages every file of job and returns payload with the placeholders replaced; a job without
    // files gets payload back unchanged and no folder. onDir receives the job folder as soon as it
    // exists, so the caller can remove it even when staging fails half-way. Throws the first
    // failure (PyError, or the platform's error when the staging root cannot be made).
    static std::string stage(const Job& job, const std::string& payload, const Download& download, LogSink& log,
                             const std::function<void(const std::string& dir)>& onDir);
    // Removes dir and everything in it. Does nothing for an absent dir; never fails.
    static void cleanup(const std::optional<std::string>& dir);
    // Sets the permission bits, or throws PyError "OSError" as Python's OSError prints it:
    // "[Errno 2] No such file or directory: '/path'".
    static void chmodOrThrow(const std::string& path, mode_t mode);

    // "~/.cache/qbr" with the home folder expanded.
    static std::string stagingRoot();
    // The name a file is saved under: every code point outside A-Z a-z 0-9 . _ - becomes "_".
    // A result that would not name a file inside the job folder ("", ".", "..", any name of dots
    // only) has each dot replaced by "_" (an empty one becomes "_").
    static std::string safeName(std::string_view name);
    // The name without its last extension: "report.tar.gz" -> "report.tar", ".profile" stays.
    static std::string stem(std::string_view name);
    // "__QBR_FILE_" + stem(name) + "__".
    static std::string placeholder(std::string_view name);
};

}  // namespace qbr
