#include "bases/Kernel/Kernel.hpp"

#include <csignal>

#include "bases/Kernel/Privacy.hpp"

namespace pwg {

void bootstrapKernel() {
    // A reader that went away (a closed pipe, a visitor that hung up) is an
    // error return on that write, not a reason to end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    interrupt::installHandler();
    // A user who turned telemetry off gets no crash-report client at all.
    if (telemetryAllowed())
        if (auto dsn = getSecret("CRASH_REPORT_DSN")) setCrashReportDsn(*dsn);
}

}  // namespace pwg
