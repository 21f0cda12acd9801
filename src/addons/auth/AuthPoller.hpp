#pragma once
// The background thread that asks the service, every 2 seconds, whether the
// user has finished a login step in the browser or entered the code. It never
// keeps the process alive: the thread is detached and owns its state jointly
// with the poller object, so either may end first.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bases/Settings/APIHandler.hpp"

namespace pwg {

struct AuthPollerOptions {
    std::shared_ptr<APIHandler> apiHandler{};
    std::string deviceId{};  // the public device id
    std::string clientVersion{};
    std::optional<std::string> token{};  // the query token (code phase)
    std::optional<std::string> email{};
    std::optional<std::string> session{};  // the login session id (e-mail phase)
    std::chrono::milliseconds interval = std::chrono::seconds(2);
};

class AuthPoller {
  public:
    explicit AuthPoller(AuthPollerOptions options);
    ~AuthPoller();
    AuthPoller(const AuthPoller&) = delete;
    AuthPoller& operator=(const AuthPoller&) = delete;

    void start();
    void stop();
    // The poll result once it came; absent when the time ran out (the poller
    // is then stopped). Waits in slices so that Ctrl+C is seen at once: it
    // stops the poller and throws UserInterrupt. Without a time-out the wait
    // has no end.
    std::optional<Json> waitForResult(std::optional<std::chrono::milliseconds> timeout =
                                          std::chrono::seconds(60));

    bool isRunning() const;

    // Whether one reply completes the poll: in the code phase (token and
    // e-mail known) any object with "token"; in the e-mail phase an object
    // with both "email" and "token".
    static bool completes(const Json& reply, bool codePhase);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pwg
