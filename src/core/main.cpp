// The pwg program: kernel, settings and addons come up first, then the
// command line or the window runs under the top-level error handler.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Kernel.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "core/AddonInterfaces.hpp"
#include "core/Core.hpp"

namespace {

int reportUnhandled(const char* stage, const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", stage, pwg::describeException(e).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::optional<pwg::Logger> logger;
    try {
        pwg::bootstrapKernel();
        logger.emplace(pwg::getLogger("Core"));
        pwg::expectAddonInterfaces(pwg::AddonsManager::getInstance());
        auto& settings = pwg::setupSettings(*logger, arguments);
        settings.getFeatureManager();
    } catch (const std::exception& e) {
        return reportUnhandled("Start-up failed", e);
    }

    try {
        return pwg::runWithTopLevelHandler(*logger, [&] { return pwg::runMain(arguments); });
    } catch (const std::exception& e) {
        // Only with RAISE_EXCEPTION=True does an error get past the handler.
        return reportUnhandled("Unhandled error", e);
    }
}
