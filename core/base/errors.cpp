/*
 * Gives errors their Python-style names and texts. An EngineError, found by dynamic_cast, answers
 * for itself; other exceptions are named from their demangled runtime type and described by
 * what(). System errors become a PyError built on the errno text, and the form with a path extends
 * the plain one.
 */
#include "base/errors.h"

#include "base/py_json.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace qbr {

PyError::PyError(std::string pyName, std::string message)
    : EngineError(std::move(message)), pyName_(std::move(pyName)) {}

namespace {

// "qbr::Shlex::Error" -> "Error", "std::map<std::string, int>" -> "map<std::string, int>":
// the last component outside any template argument list.
std::string unqualified(std::string_view name) {
    // For "qbr::Shlex::Error" start moves to 5, then to 12. The bound i + 1 keeps the look-ahead
    // inside the name, and an empty name skips the loop.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>') --depth;
        else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
    }
    return std::string(name.substr(start));
}

std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence free as the deleter; unqualified() copies the
    // name out before it is released.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return unqualified(status == 0 && demangled ? demangled.get() : mangled);
}

}  // namespace

std::string pyTypeName(const std::exception& error) {
    if (const auto* own = dynamic_cast<const EngineError*>(&error)) return own->pyName();
    return typeName(error);
}

std::string describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const EngineError*>(&error)) return own->message();
    return error.what();
}

PyError osError(int code) { return PyError("OSError", "[Errno " + std::to_string(code) + "] " + errnoText(code)); }

PyError osError(int code, const std::string& path) {
    return PyError("OSError", osError(code).message() + ": " + PyJSON::pyRepr(path));
}

std::string errnoText(int code) {
    // Null for a number the C library does not know: 9999 gives "Unknown error 9999".
    const char* text = ::strerrordesc_np(code);
    return text ? text : "Unknown error " + std::to_string(code);
}

}  // namespace qbr
