#include "bases/Http/HttpSession.hpp"

#include "bases/Http/detail/CurlTransfer.hpp"

namespace pwg {

struct HttpSession::Handle {
    // The multi handle keeps the session's open connections between requests.
    detail::CurlMulti multi = detail::newCurlMulti();
    detail::CurlEasy easy = detail::newCurlEasy();
};

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {}

HttpSession::~HttpSession() = default;

HttpResponse HttpSession::send(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    CURL* easy = handle_->easy.get();
    // A reset clears the previous request's options but keeps the cookies and
    // the open connections; an empty cookie file switches the cookie engine on.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    return detail::performTransfer(easy, handle_->multi.get(), request);
}

std::vector<std::string> HttpSession::cookies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle_->easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK)
        return lines;
    for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
    curl_slist_free_all(list);
    return lines;
}

}  // namespace pwg
