#pragma once
// The part of the HTTP client that talks to libcurl. Only the Http unit
// includes this header.
#include <curl/curl.h>

#include <memory>

#include "bases/Http/HttpRequest.hpp"
#include "bases/Settings/APIError.hpp"

namespace pwg::detail {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new easy handle, after libcurl's one-time global set-up.
CurlEasy newCurlEasy();

// Configures `handle` for `request` (on top of whatever the caller already
// set, such as the cookie engine), runs the transfer and converts failures.
HttpResponse performTransfer(CURL* handle, const HttpRequest& request);

}  // namespace pwg::detail
