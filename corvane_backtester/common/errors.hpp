#pragma once

// Error categories every layer derives its own exceptions from, so the web layer maps a whole
// family to one HTTP status. Messages are finished Spanish text shown to the user as they are.

#include <stdexcept>
#include <string>

namespace corvane::common {

class CorvaneError : public std::runtime_error {
public:
    explicit CorvaneError(const std::string& message) : std::runtime_error(message) {}
};

// Lookup failures (404).
class NotFoundError : public CorvaneError {
public:
    explicit NotFoundError(const std::string& message) : CorvaneError(message) {}
};

// Bad input (400).
class BadInputError : public CorvaneError {
public:
    explicit BadInputError(const std::string& message) : CorvaneError(message) {}
};

// The current state does not allow the operation (409).
class ConflictError : public CorvaneError {
public:
    explicit ConflictError(const std::string& message) : CorvaneError(message) {}
};

// Semantic validation (422).
class UnprocessableError : public CorvaneError {
public:
    explicit UnprocessableError(const std::string& message) : CorvaneError(message) {}
};

// Failures of outside services (502).
class UpstreamError : public CorvaneError {
public:
    explicit UpstreamError(const std::string& message) : CorvaneError(message) {}
};

// Disk reads and writes that failed.
class IoError : public CorvaneError {
public:
    explicit IoError(const std::string& message) : CorvaneError(message) {}
};

}  // namespace corvane::common
