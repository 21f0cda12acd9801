#pragma once
// A private X server (Xvfb) for clipboard tests: it picks a free display
// number itself, and the processes that serve a selection on it are found
// and ended with it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace pwg::test {

class UtilsXvfb {
  public:
    // Starts Xvfb; throws std::runtime_error when it does not come up.
    UtilsXvfb();
    // Ends the selection keepers left on this display, then the server.
    ~UtilsXvfb();
    UtilsXvfb(const UtilsXvfb&) = delete;
    UtilsXvfb& operator=(const UtilsXvfb&) = delete;

    // ":N", the value for DISPLAY.
    const std::string& display() const { return display_; }
    // Running processes of that name whose DISPLAY is this server's.
    std::vector<pid_t> processesOnDisplay(const std::string& name) const;

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs a shell command and answers its standard output.
std::string commandOutput(const std::string& command);

}  // namespace pwg::test
