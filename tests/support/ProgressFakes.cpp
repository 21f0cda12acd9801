#include "support/ProgressFakes.hpp"

#include <algorithm>

namespace pwg::test {

std::vector<std::string> RecordingOutput::drawnLines() const {
    std::string cleaned = text_;
    const std::string clear = "\x1b[K";
    for (auto at = cleaned.find(clear); at != std::string::npos; at = cleaned.find(clear)) {
        cleaned.erase(at, clear.size());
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
