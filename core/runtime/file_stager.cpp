#include "runtime/file_stager.h"

#include "base/constants.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/py_json.h"
#include "browser/spawn.h"
#include "runtime/job.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qbr {

namespace {

bool allowedInName(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
        out.append(with);
    }
    if (from == 0) return;
    out.append(text, from);
    text = std::move(out);
}

}  // namespace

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

void FileStager::chmodOrThrow(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        const int code = errno;
        throw PyError("OSError", "[Errno " + std::to_string(code) + "] " + errnoText(code) + ": " +
                                     PyJSON::pyRepr(path));
    }
}

std::string FileStager::stage(const Job& job, const std::string& payload, const Download& download, LogSink& log,
                              const std::function<void(const std::string&)>& onDir) {
    if (job.files.empty()) return payload;

    const std::string root = stagingRoot();
    std::filesystem::create_directories(root);  // an existing root is fine; a failure throws
    chmodOrThrow(root, 0700);

    std::string dir = root + "/qbr-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        throw PyError("OSError", "mkdtemp failed: " + errnoText(errno));
    }
    onDir(dir);

    std::string script = payload;
    for (const auto& file : job.files) {
        const std::string path = dir + "/" + safeName(file.name);
        if (!file.url) throw PyError("KeyError", "'url'");
        const std::string digest = download(*file.url, path);
        chmodOrThrow(path, 0600);
        if (!file.sha256.empty() && file.sha256 != digest) {
            throw PyError("ValueError", "staged file " + PyJSON::pyRepr(file.name) + " failed its checksum");
        }
        // The path lands inside a JSON string literal of the payload, so it is escaped as one.
        const std::string literal = PyJSON::writeString(path);
        replaceAll(script, placeholder(file.name), std::string_view(literal).substr(1, literal.size() - 2));
    }
    log.info("job " + std::to_string(job.id) + ": " + std::to_string(job.files.size()) + " file(s) staged");
    return script;
}

void FileStager::cleanup(const std::optional<std::string>& dir) {
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
}

}  // namespace qbr
