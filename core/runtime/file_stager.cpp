#include "runtime/file_stager.h"

#include "base/constants.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/py_json.h"
#include "protocol/job.h"
#include "runtime/job_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace qbr {

namespace {

bool allowedInName(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Replaces each placeholder with its text in one pass: at every place the longest that fits, so
// no replacement is ever looked into again and a placeholder inside a longer one is not taken
// for it. For a placeholder given twice, the first one's text counts.
std::string replacePlaceholders(const std::string& text,
                                const std::vector<std::pair<std::string, std::string>>& replacements) {
    static constexpr std::string_view prefix = "__QBR_FILE_";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& pair : replacements) {
            if (text.compare(at, pair.first.size(), pair.first) != 0) continue;
            if (!best || pair.first.size() > best->first.size()) best = &pair;
        }
        if (!best) {
            ++at;
            continue;
        }
        out.append(text, from, at - from);
        out.append(best->second);
        at += best->first.size();
        from = at;
    }
    if (from == 0) return text;
    out.append(text, from);
    return out;
}

}  // namespace

void FileStager::makePrivateRoot(const std::string& root) {
    // Missing folders are made private whatever the umask (mkdir's mode only loses bits to it);
    // folders that exist are left as they are.
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(root)) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) throw osError(errno, made.string());
    }
    // The root itself may be a link the user made (~/.cache on another disk, say): it is followed,
    // and the folder it leads to is made private. Nothing below the root is ever reached through a
    // link.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool changed = fd >= 0 && ::fchmod(fd, 0700) == 0;
    const int code = errno;
    if (fd >= 0) ::close(fd);
    if (!changed) throw osError(code, root);
}

std::string FileStager::stagingRoot() {
    return DriverConstants::homeDirectory() + "/.cache/qbr";
}

std::string FileStager::safeName(std::string_view name) {
    std::string safe;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80) {
            safe.push_back(allowedInName(name[i]) ? name[i] : '_');
        } else if ((byte & 0xC0) != 0x80) {
            safe.push_back('_');  // one "_" for the whole character: its continuation bytes add none
        } else if (i == 0 || (static_cast<unsigned char>(name[i - 1]) & 0x80) == 0) {
            safe.push_back('_');  // a stray continuation byte counts as a character of its own
        }
    }
    // "", "." and ".." would name the job folder or its parent, not a file inside it.
    if (safe.find_first_not_of('.') == std::string::npos) {
        return safe.empty() ? "_" : std::string(safe.size(), '_');
    }
    return safe;
}

std::string FileStager::stem(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    // Leading dots belong to the name (".profile" has no extension), as with Python's splitext.
    const std::size_t first = name.find_first_not_of('.', base);
    if (first == std::string_view::npos) return std::string(name);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string FileStager::placeholder(std::string_view name) {
    return "__QBR_FILE_" + stem(name) + "__";
}

std::string FileStager::uniqueName(const std::string& safe, std::set<std::string>& taken) {
    std::string name = safe;
    const std::string base = stem(safe), extension = safe.substr(base.size());
    for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n) + extension;
    taken.insert(name);
    return name;
}

void FileStager::chmodOrThrow(const std::string& path, mode_t mode) {
    chmodOrThrow(AT_FDCWD, path, path, mode);
}

void FileStager::chmodOrThrow(int dirFD, const std::string& name, const std::string& shown, mode_t mode) {
    // Opened without following a link, so a link planted in place of a staged file cannot point the
    // change elsewhere; non-blocking, so a planted FIFO cannot hold the job up.
    const int fd = ::openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool changed = fd >= 0 && ::fchmod(fd, mode) == 0;
    const int code = errno;
    if (fd >= 0) ::close(fd);
    if (!changed) {
        throw osError(code, shown);
    }
}

std::string FileStager::stage(const Job& job, const std::string& payload, const Download& download, LogSink& log,
                              const std::function<void(JobFolder)>& onDir) {
    if (job.files.empty()) return payload;

    const std::string root = stagingRoot();
    makePrivateRoot(root);

    JobFolder folder = JobFolder::create(root);
    const std::string dir = folder.path();
    // Every file is made through a descriptor of the folder, never its name: the name may be made
    // to point elsewhere meanwhile. A copy of its own, as the caller may drop the folder it is given.
    const int dirFD = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (dirFD < 0) throw osError(errno);
    const std::unique_ptr<const int, void (*)(const int*)> closeDir(&dirFD, [](const int* fd) { ::close(*fd); });
    onDir(std::move(folder));

    // The folder's record of the executor's group is no staged file's name.
    std::set<std::string> taken{JobFolder::groupRecordName};
    std::vector<std::pair<std::string, std::string>> replacements;
    for (const auto& file : job.files) {
        const std::string name = uniqueName(safeName(file.name), taken);
        const std::string path = dir + "/" + name;
        if (!file.url) throw PyError("KeyError", "'url'");
        const std::string digest = download(*file.url, dirFD, name);
        chmodOrThrow(dirFD, name, path, 0600);
        if (!file.sha256.empty() && file.sha256 != digest) {
            throw PyError("ValueError", "staged file " + PyJSON::pyRepr(file.name) + " failed its checksum");
        }
        // The path lands inside a JSON string literal of the payload, so it is escaped as one.
        const std::string literal = PyJSON::writeString(path);
        replacements.emplace_back(placeholder(file.name), literal.substr(1, literal.size() - 2));
    }
    std::string script = replacePlaceholders(payload, replacements);
    log.info("job " + std::to_string(job.id) + ": " + std::to_string(job.files.size()) + " file(s) staged");
    return script;
}

void FileStager::cleanup(const std::optional<std::string>& dir) {
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
}

}  // namespace qbr
