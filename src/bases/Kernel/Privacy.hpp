#pragma once
// What the program may tell others about its use. Analytics events and crash
// reports are telemetry, and the user can turn them off: DO_NOT_TRACK=1 (the
// console convention) or PWG_TELEMETRY=off (from the environment or the
// ".secret" file). The tunnel usage that the service bills is not telemetry
// and is always reported.
#include <string>
#include <string_view>
#include <vector>

namespace pwg {

// False when DO_NOT_TRACK or PWG_TELEMETRY says no (read on every call).
bool telemetryAllowed();

// Texts that name what the user shares (the file's name and path, the link,
// the share's id, the tunnel's host): from now on they are cut out of every
// crash report. Texts shorter than three characters are left alone.
void keepOutOfReports(const std::vector<std::string>& texts);

// `text` as a crash report may carry it: the texts above, and anything that
// looks like a URL, a file path, an e-mail address, an IP address or a host
// or file name, replaced by a placeholder ("<private>", "<url>", "<path>",
// "<email>", "<address>", "<name>").
std::string scrubReportText(std::string_view text);

}  // namespace pwg
