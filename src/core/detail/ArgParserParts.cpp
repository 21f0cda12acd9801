#include "core/detail/ArgParserParts.hpp"

#include <cctype>

#include "core/detail/PythonText.hpp"

namespace pwg::detail {

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string upperSnake(const std::string& dest) {
    std::string out;
    for (std::size_t i = 0; i < dest.size(); ++i) {
        const auto c = static_cast<unsigned char>(dest[i]);
        if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(dest[i - 1])))
            out += '_';
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

std::string valueText(const ArgValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
        std::vector<std::string> items;
        for (const auto& item : *texts) items.push_back(pythonRepr(item));
        return "[" + join(items, ", ") + "]";
    }
    if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
    return "None";
}

}  // namespace pwg::detail
