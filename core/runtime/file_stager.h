#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qbr {

class JobFolder;
class LogSink;
struct Job;

// Puts a browser job's files on disk before its executor starts: each file is downloaded into a
// fresh private job folder under ~/.cache/qbr (folder 0700, files 0600), checked against its
// SHA-256, and every placeholder "__QBR_FILE_<stem>__" in the payload becomes the file's path.
// Files whose safe names collide get a numeric suffix before the extension ("my_cv.pdf",
// "my_cv-2.pdf"), so none replaces another. Nothing is written or chmodded through a link: each
// file is made anew relative to the job folder's own descriptor (a name that already exists fails
// the staging; a link put in place of the folder itself is not followed), and modes are set on
// what was opened without following links. Only the paths written into the script name the folder
// by its path.
// The worker removes the job folder (JobFolder::remove) however the job ends.
// Stateless; safe from any thread (each staging makes its own job folder).
class FileStager {
public:
    // Fetches url into a new file name inside the folder dirFD holds and returns the lower-case hex
    // SHA-256 of what it received.
    using Download = std::function<std::string(const std::string& url, int dirFD, const std::string& name)>;

    // Stages every file of job and returns payload with the placeholders replaced; a job without
    // files gets payload back unchanged and no folder. onDir receives the job folder as soon as it
    // exists, so the caller can remove it even when staging fails half-way, and holds it (and so its
    // lock) for as long as the job runs. Throws the first failure (PyError, or the platform's error
    // when the staging root cannot be made).
    //
    // Every placeholder is replaced in one pass over the payload, the longest that fits at each
    // place, so a placeholder that contains another ("__QBR_FILE____" for "_" holds the one of "")
    // and a path that happens to hold a placeholder are left as they are meant.
    static std::string stage(const Job& job, const std::string& payload, const Download& download, LogSink& log,
                             const std::function<void(JobFolder folder)>& onDir);
    // Removes dir and everything in it. Does nothing for an absent dir; never fails.
    static void cleanup(const std::optional<std::string>& dir);
    // Sets the permission bits of what path names, never through a link (a link fails with ELOOP),
    // or throws PyError "OSError" as Python's OSError prints it:
    // "[Errno 2] No such file or directory: '/path'".
    static void chmodOrThrow(const std::string& path, mode_t mode);
    // The same for name inside the folder dirFD holds; shown is the path the error names.
    static void chmodOrThrow(int dirFD, const std::string& name, const std::string& shown, mode_t mode);

    // Makes the staging root and whatever is missing above it, each new folder 0700 whatever the
    // umask, and sets the root's mode to 0700, following a link at the root (never below it, as
    // job folders are opened without following links). Throws PyError "OSError".
    static void makePrivateRoot(const std::string& root);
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
    // safe, or when taken already holds it, safe with "-2", "-3", ... before its extension (the
    // first that is not taken); the result is added to taken.
    static std::string uniqueName(const std::string& safe, std::set<std::string>& taken);
};

}  // namespace qbr
