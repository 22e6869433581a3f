#pragma once

#include <exception>
#include <string>

namespace qbr {

// A failure carrying a Python exception name ("ValueError", "OSError", ...) because the server
// reads error texts in Python's conventions. what() is the message alone.
class PyError : public std::exception {
public:
    PyError(std::string pyName, std::string message);
    const std::string& pyName() const { return pyName_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string pyName_;
    std::string message_;
};

// Talking to the server failed. The kind decides what the caller does: auth ends the run as
// revoked, outOfDate as out of date, server (everything else, transport failures included) retries.
class ServerError : public std::exception {
public:
    enum class Kind { auth, outOfDate, server };

    static ServerError auth(std::string message) { return {Kind::auth, std::move(message)}; }
    static ServerError outOfDate(std::string message) { return {Kind::outOfDate, std::move(message)}; }
    static ServerError server(std::string message) { return {Kind::server, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ServerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// A failed call to the LLM provider. The category tells the server what kind of failure it was;
// retryable says whether one more attempt may succeed.
class LLMCallError : public std::exception {
public:
    enum class Category { transient, permission, validation, config };

    LLMCallError(Category category, std::string message, bool retryable);
    Category category() const { return category_; }
    const std::string& message() const { return message_; }
    bool retryable() const { return retryable_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The category as the server reads it: "transient", "permission", "validation" or "config".
    static const char* categoryName(Category category);

private:
    Category category_;
    std::string message_;
    bool retryable_;
};

// An LLM call ended because it was cancelled.
class LLMCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "LLMCancelled"; }
};

// The Python-style name of an error, as the server expects it: "AuthError", "OutOfDateError",
// "ServerError", "LLMCallError", "LLMCancelled", a PyError's own name, else the unqualified
// name of the error's type.
std::string pyTypeName(const std::exception& error);

// The textual description of an error as the engine reports it (the message of its own types,
// what() of any other).
std::string describe(const std::exception& error);

// The system's text for an error number, as Python's OSError shows it ("No such file or directory").
std::string errnoText(int code);
// Python's OSError for an error number, "[Errno 2] No such file or directory", and with the path it
// concerns: "[Errno 2] No such file or directory: '/etc/ca.pem'".
PyError osError(int code);
PyError osError(int code, const std::string& path);

}  // namespace qbr
