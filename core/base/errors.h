#pragma once

#include <exception>
#include <string>
#include <utility>

namespace qbr {

// The root of the engine's own errors. Each names itself as Python would ("ValueError", "OSError",
// ...), because the server reads error texts in Python's conventions, and each is declared by the
// layer that throws it. what() is the message alone.
class EngineError : public std::exception {
public:
    explicit EngineError(std::string message) : message_(std::move(message)) {}
    // The name of the Python exception this error stands for.
    virtual std::string pyName() const = 0;
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A failure carrying the name of a Python exception of its own ("ValueError", "OSError", ...).
class PyError : public EngineError {
public:
    PyError(std::string pyName, std::string message);
    std::string pyName() const override { return pyName_; }

private:
    std::string pyName_;
};

// The Python-style name of an error, as the server expects it: an EngineError's own pyName(),
// else the unqualified name of the error's type.
std::string pyTypeName(const std::exception& error);

// The textual description of an error as the engine reports it (the message of an EngineError,
// what() of any other).
std::string describe(const std::exception& error);

// The system's text for an error number, as Python's OSError shows it ("No such file or directory").
std::string errnoText(int code);
// Python's OSError for an error number, "[Errno 2] No such file or directory", and with the path it
// concerns: "[Errno 2] No such file or directory: '/etc/ca.pem'".
PyError osError(int code);
PyError osError(int code, const std::string& path);

}  // namespace qbr
