/*
 * Defaults for content whose bytes are all present at once: everything is readable, callbacks run
 * immediately, there are no file slices, and info() is built from the kind, name and size.
 */
#include "bases/Content/ShareContent.hpp"

namespace pwg {

// FILE breaks out of the switch to the shared "file" return at the end.
const char* contentKindName(ContentKind kind) {
    switch (kind) {
        case ContentKind::ARCHIVE:
            return "archive";
        case ContentKind::ENCRYPTED:
            return "encrypted";
        case ContentKind::FILE:
            break;
    }
    return "file";
}

nlohmann::ordered_json ShareContent::info() const {
    return {{"kind", contentKindName(kind())}, {"name", name()}, {"size", size()}};
}

// Answers 0 at or past the end. For example, size 100 and offset 120 give 0 rather than a
// wrapped-around count.
std::uint64_t ShareContent::readable(std::uint64_t offset) const {
    const auto total = size();
    return offset < total ? total - offset : 0;
}

void ShareContent::whenReadable(std::uint64_t /*offset*/, std::function<void()> ready) {
    if (ready) ready();
}

std::optional<FileSlice> ShareContent::fileSlice(std::uint64_t /*offset*/,
                                                 std::uint64_t /*count*/) const {
    return std::nullopt;
}

}  // namespace pwg
