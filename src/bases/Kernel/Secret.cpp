#include "bases/Kernel/Secret.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Platform.hpp"

namespace pwg {

std::optional<std::string> getSecret(const std::string& key, const std::string& jsonFile) {
    if (const char* value = std::getenv(key.c_str()); value && *value) return std::string(value);

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path file = fs::current_path(ec) / jsonFile;
    if (ec || !fs::is_regular_file(file, ec)) {
        file = applicationDirectory() / jsonFile;
        if (!fs::is_regular_file(file, ec)) return std::nullopt;
    }

    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    auto parsed = nlohmann::json::parse(content.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        getLogger("Kernel").warning("Ignoring " + file.string() + ": not a JSON object");
        return std::nullopt;
    }
    auto member = parsed.find(key);
    if (member == parsed.end() || member->is_null()) return std::nullopt;
    if (member->is_string()) return member->get<std::string>();
    return member->dump();
}

}  // namespace pwg
