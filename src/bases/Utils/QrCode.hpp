#pragma once
// The share's link as a QR code, for a phone held up to the sharer's screen.
#include <string>
#include <vector>

namespace pwg {

// A square grid of modules, row by row; true is a dark module. The quiet
// zone a reader needs around the code is part of the grid.
struct QrCode {
    int size = 0;
    std::vector<bool> dark;

    bool isDark(int x, int y) const {
        if (x < 0 || y < 0 || x >= size || y >= size) return false;
        return dark[static_cast<std::size_t>(y) * size + x];
    }

    // Encodes `text` as bytes at error-correction level M with a quiet zone
    // of QR_QUIET_ZONE modules. Error when the text is too long for a code.
    static QrCode encode(const std::string& text);
};

inline constexpr int QR_QUIET_ZONE = 4;

// The code in text: each character holds two modules, one above the other,
// drawn with the Unicode half blocks. With `forceColours` every line sets
// black on white itself, so the code reads the same on dark and light
// terminal themes; without, dark modules are the terminal's text colour.
std::vector<std::string> qrHalfBlockLines(const QrCode& code, bool forceColours);

}  // namespace pwg
