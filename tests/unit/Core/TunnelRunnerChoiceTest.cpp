// The runner type of a share's tunnel: built-in, then the feature manager's,
// then the Tunnels addon's, each deriving from the one before; a provider
// that fails is reported and leaves the type chosen so far.
#include <gtest/gtest.h>

#include "bases/Kernel/AddonUnit.hpp"
#include "bases/Kernel/Errors.hpp"
#include "core/TunnelRunnerChoice.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Core/CoreTestSupport.hpp"

using namespace pwg;
using pwg::test::ScopedEnv;

namespace {

// A runner that adds its tag to the type of the runner it wraps, so the
// type shows the order in which runner types were derived.
class TaggedRunner : public TunnelRunnerDecorator {
  public:
    // The wrapped runner is owned by the decorator base, and tag_ keeps the label this layer adds.
    TaggedRunner(std::unique_ptr<TunnelRunner> base, std::string tag)
        : TunnelRunnerDecorator(std::move(base)), tag_(std::move(tag)) {}
    // The tag goes after the wrapped runner's type, so "default" wrapped by features and then by
    // tunnels reads "default>features>tunnels".
    std::string getTunnelType() override {
        return TunnelRunnerDecorator::getTunnelType() + ">" + tag_;
    }

  private:
    std::string tag_;
};

// The base class is captured by value, so the returned class builds a base runner of the requested
// size and wraps it in a TaggedRunner every time it is called.
TunnelRunnerClass tagged(TunnelRunnerClass base, std::string tag) {
    return [base, tag](std::uint64_t size) -> std::unique_ptr<TunnelRunner> {
        return std::make_unique<TaggedRunner>(base(size), tag);
    };
}

// Derives the type the way a feature manager would. The plain ShareClassHooks used in the cases
// leaves the type as it was given, as the expected "default>tunnels" shows.
class TaggingHooks : public ShareClassHooks {
  public:
    TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass base) override {
        return tagged(std::move(base), "features");
    }
};

class TaggingProvider : public TunnelRunnerClassProvider {
  public:
    explicit TaggingProvider(bool fails) : fails_(fails) {}
    TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass base) override {
        // A provider built with fails set throws when asked for the type; the expected types show
        // that the type chosen before it is kept.
        if (fails_) throw ValueError("bad entry");
        return tagged(std::move(base), "tunnels");
    }

  private:
    bool fails_;
};

// construction makes the factory throw before any provider exists; asking yields a provider that
// throws when asked for the type.
TunnelRunnerProviderFactory providerFactory(bool construction, bool asking) {
    return [construction, asking]() -> std::shared_ptr<TunnelRunnerClassProvider> {
        if (construction) throw RuntimeError("cannot read the configuration");
        return std::make_shared<TaggingProvider>(asking);
    };
}

// The line that must appear on standard output exactly when the Tunnels step fails.
const char* const REPORT =
    "Oops, something went wrong: Unable to create tunnel by your tunnel configuration.";

TEST(TunnelRunnerChoiceTest, EachAddonDerivesFromTheTypeBeforeIt) {
    ScopedEnv noRaise("RAISE_EXCEPTION", std::nullopt);
    TaggingHooks features;
    ShareClassHooks dummy;
    const Logger logger = getLogger("TunnelRunnerChoiceTest");
    using Provider = std::optional<std::optional<TunnelRunnerProviderFactory>>;
    struct Case {
        const char* what;
        ShareClassHooks& manager;
        Provider provider;
        const char* type;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"both addons", features, providerFactory(false, false), "default>features>tunnels", false},
        {"no Tunnels addon", features, std::nullopt, "default>features", false},
        {"no Features addon", dummy, providerFactory(false, false), "default>tunnels", false},
        {"neither", dummy, std::nullopt, "default", false},
        {"provider cannot be made", features, providerFactory(true, false), "default>features",
         true},
        {"provider refuses the type", features, providerFactory(false, true), "default>features",
         true},
        {"Tunnels loaded without a provider", features, Provider(std::in_place), "default>features",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        // Only the choice is captured, so any report has to be printed while choosing, not when a
        // runner is built later.
        const auto runnerClass = chooseTunnelRunnerClass({c.manager, c.provider}, logger);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(runnerClass(1)->getTunnelType(), c.type);
        EXPECT_EQ(out.find(REPORT) != std::string::npos, c.reported) << out;
    }
}

// Works with no arguments: the provider comes from the Tunnels interface registered through
// startProgram. No features tag appears because startProgram registers no Features addon.
TEST(TunnelRunnerChoiceTest, TheTunnelsAddonsProviderIsFoundThroughItsInterface) {
    // Static, so the capture-free lambda passed to provide can set it.
    static bool asked = false;
    test::startProgram({"--cli"}, {{"Tunnels", [](AddonUnit& unit) {
                                        unit.provide(TunnelsAddonInterface{
                                            .createTunnelRunnerProvider = [] {
                                                asked = true;
                                                return std::make_shared<TaggingProvider>(false);
                                            }});
                                    }}});
    EXPECT_EQ(chooseTunnelRunnerClass()(1)->getTunnelType(), "default>tunnels");
    EXPECT_TRUE(asked);
}

}  // namespace
