#pragma once
// The one exception hierarchy for what the program reports. The type says
// what a caller may do with the failure; the top-level handler in Core turns
// each kind into its message and exit status.
#include <optional>
#include <stdexcept>
#include <string>

namespace pwg {

// The program's general error type; every reportable failure derives from it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure the operating system reported (sockets, files, processes).
class OSError : public Error {
public:
    using Error::Error;
};

// A connection could not be made, was refused, reset or aborted, or a peer
// did not answer; the top level reports these as "Failed to connect server".
class ConnectionError : public OSError {
public:
    using OSError::OSError;
};

// The system refused access; the top level ends quietly with status 1.
class PermissionError : public OSError {
public:
    using OSError::OSError;
};

// An expected answer did not arrive in time.
class TimeoutError : public OSError {
public:
    using OSError::OSError;
};

// A service answered with an HTTP error status.
class HttpError : public Error {
public:
    HttpError(const std::string& message, int statusCode, std::string body)
        : Error(message), statusCode_(statusCode), body_(std::move(body)) {}
    int statusCode() const { return statusCode_; }
    const std::string& body() const { return body_; }

private:
    int statusCode_;
    std::string body_;
};

// A service answer that is not valid JSON.
class JsonDecodeError : public Error {
public:
    using Error::Error;
};

// A unit (addon, module, object) that cannot be found or whose needs are not met.
class ImportError : public Error {
public:
    using Error::Error;
};

// Lookup of a key that must exist (event keys, named arguments).
class KeyError : public Error {
public:
    using Error::Error;
};

// A value of the right kind but an unacceptable content.
class ValueError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind.
class TypeError : public Error {
public:
    using Error::Error;
};

// An operation that is not possible in the current state.
class RuntimeError : public Error {
public:
    using Error::Error;
};

// Ctrl+C. Deliberately outside the Error hierarchy, so that handlers for
// ordinary failures never swallow it; the levels that end a step catch it once.
class UserInterrupt : public std::exception {
public:
    const char* what() const noexcept override { return "Interrupted by user (Ctrl+C)"; }
};

// "Type: message" for logs, with the C++ type name demangled.
std::string describeException(const std::exception& e);

}  // namespace pwg
