#pragma once
// Errors of calls to the Parcelwing service.
#include <map>
#include <optional>
#include <string>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

struct HttpResponse {
    int statusCode = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

class APIError : public Error {
public:
    explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                      std::optional<HttpResponse> response = std::nullopt)
        : Error(message), statusCode_(statusCode), response_(std::move(response)) {}
    std::optional<int> statusCode() const { return statusCode_; }
    const std::optional<HttpResponse>& response() const { return response_; }

private:
    std::optional<int> statusCode_;
    std::optional<HttpResponse> response_;
};

// Credentials missing or invalid (HTTP 401, and 400 from the signed client).
class UnauthenticatedError : public APIError {
public:
    using APIError::APIError;
};

// An authenticated caller lacks permission for the resource (HTTP 403).
class UnauthorizedError : public APIError {
public:
    using APIError::APIError;
};

}  // namespace pwg
