#pragma once
// The addons this program knows, in load order (also the order of the
// version report). Each is a module "{name}.so" in the addons directory.
#include <string>
#include <vector>

namespace pwg {

inline const std::vector<std::string> ENABLED_ADDONS = {"API", "Features", "Upload", "Tunnels",
                                                        "GUI"};

}  // namespace pwg
