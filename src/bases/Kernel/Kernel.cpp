#include "bases/Kernel/Kernel.hpp"

#include <csignal>

namespace pwg {

void bootstrapKernel() {
    // A reader that went away (a closed pipe, a visitor that hung up) is an
    // error return on that write, not a reason to end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    interrupt::installHandler();
    PWGEvent::registerAll();
    if (auto dsn = getSecret("CRASH_REPORT_DSN")) setCrashReportDsn(*dsn);
}

}  // namespace pwg
