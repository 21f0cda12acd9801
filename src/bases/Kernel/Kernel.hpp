#pragma once
// The kernel services every part of the program stands on.
#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/EventService.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/ModuleRegistry.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Secret.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Kernel/Version.hpp"

namespace pwg {

// Brings the kernel up at start-up: the Ctrl+C handler and the crash-report DSN
// (CRASH_REPORT_DSN from the environment or the ".secret" file).
void bootstrapKernel();

}  // namespace pwg
