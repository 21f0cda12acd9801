#pragma once
// HTTP Basic authentication in front of every request of the download server.
// With no password set every request passes; otherwise the "Authorization"
// header must carry the share's user name and password, or the request gets
// the 401 challenge and nothing else.
#include <optional>
#include <string>
#include <string_view>

#include "bases/Kernel/Logger.hpp"

namespace pwg {

class AuthMixin {
  public:
    static constexpr const char* REALM = "Parcelwing Protected Resource";
    static constexpr const char* CHALLENGE_BODY =
        "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>";

    virtual ~AuthMixin() = default;

    enum class Verdict { PASS, NO_HEADER, UNDECODABLE, WRONG_CREDENTIALS };
    struct Check {
        Verdict verdict = Verdict::PASS;
        std::string userName;  // as the client sent it, when it could be decoded
        std::string error;     // why the credentials could not be decoded
    };

    // Judges an "Authorization" value against the expected credentials; no
    // (or an empty) password lets everything pass. The comparison takes the
    // same time wherever the first differing byte lies.
    static Check checkCredentials(const std::optional<std::string>& authorization,
                                  const std::optional<std::string>& authUser,
                                  const std::optional<std::string>& authPassword);

  protected:
    // Checks the request and logs the outcome; on failure sends the challenge
    // through sendAuthChallenge() and answers false.
    bool authenticate(const std::optional<std::string>& authorization,
                      const std::optional<std::string>& authUser,
                      const std::optional<std::string>& authPassword);

    // Writes the 401 answer of the realm; the connection ends after it.
    virtual void sendAuthChallenge() = 0;

    virtual const Logger& authLogger() const = 0;
};

}  // namespace pwg
