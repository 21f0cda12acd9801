#pragma once
// A cookie-keeping HTTP session: requests sent through one session share the
// cookies that earlier responses set (and reuse its connections). Requests
// through one session are sent one after the other.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bases/Http/HttpRequest.hpp"
#include "bases/Settings/APIError.hpp"

namespace pwg {

class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // As HttpClient::send, with this session's cookies.
    HttpResponse send(const HttpRequest& request);

    // The cookies held, in libcurl's Netscape cookie-file line format.
    std::vector<std::string> cookies() const;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    mutable std::mutex mutex_;
};

}  // namespace pwg
