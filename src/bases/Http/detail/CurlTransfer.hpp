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

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A new easy handle, after libcurl's one-time global set-up.
CurlEasy newCurlEasy();
// A new multi handle; it keeps the connections its transfers opened.
CurlMulti newCurlMulti();

// Configures `handle` for `request` (on top of whatever the caller already
// set, such as the cookie engine), runs the transfer on `multi` and converts
// failures. On the main thread Ctrl+C ends the transfer with UserInterrupt.
HttpResponse performTransfer(CURL* handle, CURLM* multi, const HttpRequest& request);

}  // namespace pwg::detail
