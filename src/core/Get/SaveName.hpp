#pragma once
// The name a download is saved under when the user names none: the one the
// share proposes (its "Content-Disposition", or the sealed description of an
// encrypted share), made harmless. The sender chooses that text, so it may
// name no folder, no parent, nothing hidden and no control characters.
#include <optional>
#include <string>
#include <string_view>

namespace pwg::get {

// A plain file name in the current folder; "download" when nothing usable
// is left of the proposal.
std::string safeFileName(std::string_view proposed);

// The file name a "Content-Disposition" value carries (filename*=UTF-8''…
// before filename=…), percent-decoded; nothing when it names none.
std::optional<std::string> contentDispositionName(std::string_view header);

}  // namespace pwg::get
