#include "bases/Kernel/Kernel.hpp"

namespace pwg {

void bootstrapKernel() {
    interrupt::installHandler();
    PWGEvent::registerAll();
    if (auto dsn = getSecret("CRASH_REPORT_DSN")) setCrashReportDsn(*dsn);
}

}  // namespace pwg
