#pragma once
// Text a tunnel server sent, made fit for the log: control characters and
// bytes that are not UTF-8 written as escapes, and long texts cut, so a
// server cannot forge log lines or fill the log.
#include <cstdio>
#include <string>
#include <string_view>

#include "bases/Utils/Unicode.hpp"

namespace pwg::detail {

inline std::string logText(std::string_view text, std::size_t limit = 300) {
    const bool utf8 = isValidUtf8(text);
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Cut only between characters. Text that is not UTF-8 has its bytes
        // escaped one by one, so any byte is a place to cut.
        if (shown.size() >= limit && (!utf8 || (byte & 0xC0) != 0x80)) {
            shown += "…";
            break;
        }
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

}  // namespace pwg::detail
