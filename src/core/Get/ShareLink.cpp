/*
 * Converts share keys to and from their base64url text and splits a pasted link into the address
 * to download, the share's info address, an optional user name and an optional key. The fragment
 * is cut off before any URL parsing, so the key never appears in url or infoUrl.
 */
#include "core/Get/ShareLink.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/crypto.h>

#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/Base64.hpp"

namespace pwg {

std::string shareKeyText(const ShareKey& key) {
    return base64UrlEncode(key.bytes());
}

// Bad base64 and a wrong length both end in the same ValueError. The decoded bytes are wiped with
// OPENSSL_cleanse before the key is returned or the error is thrown.
ShareKey shareKeyFromText(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64UrlDecodeBytes(text);
    } catch (const ValueError&) {
        bytes.clear();
    }
    const bool complete = bytes.size() == ShareKey::LENGTH;
    std::optional<ShareKey> key;
    if (complete) key = ShareKey::fromBytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key) throw ValueError("The link's key (after \"#\") is not a Parcelwing key");
    return *key;
}

}  // namespace pwg

namespace pwg::get {

ShareLink ShareLink::parse(const std::string& text) {
    // The fragment is split off first: it is never part of what is asked for.
    const auto hash = text.find('#');
    // With no '#', `hash` is npos and the whole text is the address.
    const std::string address = text.substr(0, hash);
    const auto withoutFragment = boost::urls::parse_absolute_uri(address);
    if (!withoutFragment) throw ValueError("Not a link: " + address);
    boost::urls::url url(*withoutFragment);
    const std::string scheme(url.scheme());
    if ((scheme != "http" && scheme != "https") || url.encoded_host().empty())
        throw ValueError("Not an http or https link: " + address);

    ShareLink link;
    if (url.has_password())
        throw ValueError("Leave the password out of the link: pwg get asks for it");
    if (url.has_userinfo() && !url.user().empty()) link.user = std::string(url.user());
    // The name is taken out of both addresses built below and is kept only in `user`.
    url.remove_userinfo();
    link.url = std::string(url.buffer());
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    url.set_encoded_path(path + "/info");
    link.infoUrl = std::string(url.buffer());
    if (hash != std::string::npos) {
        const std::string fragment = text.substr(hash + 1);
        // A link ending in a bare "#" leaves `key` unset, the same as a link with no fragment.
        if (!fragment.empty()) {
            try {
                link.key = shareKeyFromText(fragment);
            } catch (const ValueError&) {
                // Replaces shareKeyFromText's message with one that tells the user to copy the
                // whole link.
                throw ValueError(
                    "The link's key (after \"#\") is not complete: copy the whole link");
            }
        }
    }
    return link;
}

}  // namespace pwg::get
