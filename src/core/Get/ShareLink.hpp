#pragma once
// A share link as `pwg get` is given it: the address to download from, and
// for an end-to-end encrypted share the key in its fragment
// (`https://host/<uid>#<key>`). The fragment never leaves this program: the
// address asked for is the link without it.
#include <optional>
#include <string>
#include <string_view>

#include "bases/Content/ShareKey.hpp"

namespace pwg {

// A share key as a link's fragment carries it: base64url without padding
// (22 characters).
std::string shareKeyText(const ShareKey& key);
// ValueError when the text is not exactly such a key.
ShareKey shareKeyFromText(std::string_view text);

}  // namespace pwg

namespace pwg::get {

struct ShareLink {
    // The link without its fragment: what is downloaded.
    std::string url;
    // The share's description (`…/<uid>/info`), with the link's query.
    std::string infoUrl;
    std::optional<ShareKey> key;
    // The user name a protected link names (`https://user@host/…`).
    std::optional<std::string> user;

    // ValueError with a message for the user when the text is no http or
    // https address with a host, carries a password, or its fragment is not
    // a key.
    static ShareLink parse(const std::string& text);
};

}  // namespace pwg::get
