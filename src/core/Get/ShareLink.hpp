#pragma once
// A share link as `pwg get` is given it: the address to download from, and
// for an end-to-end encrypted share the key in its fragment
// (`https://host/<uid>#<key>`). The fragment never leaves this program: the
// address asked for is the link without it.
#include <optional>
#include <string>

#include "bases/Content/ShareKey.hpp"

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
