#include "bases/Server/AuthMixin.hpp"

#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/Base64.hpp"
#include "bases/Utils/Unicode.hpp"

#include <stdexcept>

namespace pwg {
namespace {

void requireUtf8(std::string_view bytes) {
    if (!isValidUtf8(bytes))
        throw std::invalid_argument("'utf-8' codec can't decode bytes: invalid sequence");
}

// Equal contents in time that depends only on the lengths, so that a guess
// learns nothing from how soon it was turned away.
bool constantTimeEquals(std::string_view given, std::string_view expected) {
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const unsigned char other =
            expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
        difference = difference | (static_cast<unsigned char>(given[i]) ^ other);
    }
    return difference == 0;
}

}  // namespace

AuthMixin::Check AuthMixin::checkCredentials(const std::optional<std::string>& authorization,
                                             const std::optional<std::string>& authUser,
                                             const std::optional<std::string>& authPassword) {
    if (!authPassword || authPassword->empty()) return {Verdict::PASS, {}, {}};
    constexpr std::string_view scheme = "Basic ";
    if (!authorization || std::string_view(*authorization).substr(0, scheme.size()) != scheme)
        return {Verdict::NO_HEADER, {}, {}};

    // The credentials are the second blank-separated field of the value.
    std::string_view value = *authorization;
    const auto firstBlank = value.find(' ');
    std::string_view field = value.substr(firstBlank + 1);
    field = field.substr(0, field.find(' '));

    std::string decoded;
    try {
        decoded = base64DecodeLenient(field);
        requireUtf8(decoded);
    } catch (const std::invalid_argument& e) {
        return {Verdict::UNDECODABLE, {}, e.what()};
    } catch (const ValueError& e) {
        return {Verdict::UNDECODABLE, {}, e.what()};
    }
    const auto colon = decoded.find(':');
    if (colon == std::string::npos)
        return {Verdict::UNDECODABLE, {}, "not enough values to unpack (expected 2, got 1)"};
    const std::string name = decoded.substr(0, colon);
    const std::string password = decoded.substr(colon + 1);

    // Both comparisons always run, so the time does not tell which one failed.
    const bool userMatches = constantTimeEquals(name, authUser.value_or(""));
    const bool passwordMatches = constantTimeEquals(password, *authPassword);
    if (authUser && userMatches && passwordMatches) return {Verdict::PASS, name, {}};
    return {Verdict::WRONG_CREDENTIALS, name, {}};
}

bool AuthMixin::authenticate(const std::optional<std::string>& authorization,
                             const std::optional<std::string>& authUser,
                             const std::optional<std::string>& authPassword) {
    const Check check = checkCredentials(authorization, authUser, authPassword);
    switch (check.verdict) {
        case Verdict::PASS:
            if (authPassword && !authPassword->empty())
                authLogger().info("Authentication successful for user: '" + check.userName + "'");
            return true;
        case Verdict::NO_HEADER:
            authLogger().warning("Authentication challenge sent: No or invalid auth header");
            break;
        case Verdict::UNDECODABLE:
            authLogger().error("Error decoding credentials: " + check.error);
            break;
        case Verdict::WRONG_CREDENTIALS:
            authLogger().warning("Authentication failed: Invalid credentials for user '" +
                                 check.userName + "'");
            break;
    }
    sendAuthChallenge();
    return false;
}

}  // namespace pwg
