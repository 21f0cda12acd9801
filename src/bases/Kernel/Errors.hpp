#pragma once
// The one exception hierarchy for what the program reports. The type says
// what a caller may do with the failure; the top-level handler in Core turns
// each kind into its message and exit status.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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
// When the failing side knows them, the error carries the host it tried and
// the cause in a few words ("Connection refused"), so the report can name
// both; either may be empty.
class ConnectionError : public OSError {
public:
    using OSError::OSError;
    ConnectionError(const std::string& message, std::string host, std::string cause)
        : OSError(message), host_(std::move(host)), cause_(std::move(cause)) {}
    const std::string& host() const { return host_; }
    const std::string& cause() const { return cause_; }

private:
    std::string host_;
    std::string cause_;
};

// A failure the user can mend from the command line (a port that is taken, a
// file that cannot be shared): the top level prints its message as one line
// on standard error and ends with status 1. The general error report, with
// its support address, stays for faults of the program or the service.
class UserError : public Error {
public:
    using Error::Error;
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
