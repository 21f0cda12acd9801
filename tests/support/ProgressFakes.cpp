#include "support/ProgressFakes.hpp"

#include <algorithm>
#include <cctype>

namespace pwg::test {

std::vector<std::string> RecordingOutput::drawnLines() const {
    // Control sequences (clearing, moving the cursor between the bars' lines) draw nothing.
    std::string cleaned;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\x1b' && i + 1 < text_.size() && text_[i + 1] == '[') {
            i += 2;
            while (i < text_.size() && !std::isalpha(static_cast<unsigned char>(text_[i]))) ++i;
            continue;
        }
        cleaned += text_[i];
    }
    std::vector<std::string> lines;
    std::string current;
    for (char c : cleaned) {
        if (c == '\r' || c == '\n') {
            if (!current.empty()) lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

std::size_t columnsOf(const std::string& line) {
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace pwg::test
