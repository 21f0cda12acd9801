#include "bases/Utils/QrCode.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

QrCode QrCode::encode(const std::string& text) {
    // Case-sensitive 8-bit mode: a link's path (the share's uid) mixes cases.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> raw(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!raw) throw Error("Cannot draw a QR code of the link: " + std::string(std::strerror(errno)));

    QrCode code;
    code.size = raw->width + 2 * QR_QUIET_ZONE;
    code.dark.assign(static_cast<std::size_t>(code.size) * code.size, false);
    for (int y = 0; y < raw->width; ++y)
        for (int x = 0; x < raw->width; ++x)
            // libqrencode keeps other facts in the higher bits; bit 0 is the colour.
            code.dark[static_cast<std::size_t>(y + QR_QUIET_ZONE) * code.size + x +
                      QR_QUIET_ZONE] = (raw->data[y * raw->width + x] & 1) != 0;
    return code;
}

std::vector<std::string> qrHalfBlockLines(const QrCode& code, bool forceColours) {
    static constexpr const char* BLANK = " ";
    static constexpr const char* UPPER = "\u2580";
    static constexpr const char* LOWER = "\u2584";
    static constexpr const char* FULL = "\u2588";
    std::vector<std::string> lines;
    for (int y = 0; y < code.size; y += 2) {
        std::string line = forceColours ? "\x1b[30;107m" : "";
        for (int x = 0; x < code.size; ++x) {
            const bool top = code.isDark(x, y);
            // An odd-sized grid leaves the last character's lower half outside
            // the code: it is drawn light, like the quiet zone.
            const bool bottom = code.isDark(x, y + 1);
            line += top ? (bottom ? FULL : UPPER) : (bottom ? LOWER : BLANK);
        }
        if (forceColours) line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace pwg
