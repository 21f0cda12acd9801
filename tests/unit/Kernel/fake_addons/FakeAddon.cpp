// A stand-in addon module for the addons manager's tests. One source, built
// once per addon name; what it needs and does is set at compile time.
#include <string>

#include "bases/Kernel/AddonUnit.hpp"
#include "bases/Kernel/EventService.hpp"
#include "FakeInterface.hpp"

#ifdef FAKE_NEEDS_TOOLKIT
extern "C" int fakeToolkitVersion();
#endif

PWG_ADDON_SETUP {
#ifdef FAKE_REQUIRES
    unit.require(FAKE_REQUIRES, FAKE_REQUIRES_MESSAGE);
#endif
#if defined(FAKE_PROVIDES_OTHER)
    unit.provide(pwg::test::OtherAddonInterface{.value = 1});
#elif !defined(FAKE_PROVIDES_NOTHING)
    pwg::test::FakeAddonInterface interface{.addonName = FAKE_NAME};
#ifdef FAKE_NEEDS_TOOLKIT
    interface.toolkitVersion = fakeToolkitVersion();
#endif
    unit.provide(interface);
#endif
#ifdef FAKE_LOAD_SUBSCRIBES
    unit.setLoad([] {
        pwg::EventService::getInstance().registerEvent("/test/loaded");
        pwg::EventService::getInstance().subscribe(
            "/test/loaded", pwg::makeObserver([](const pwg::EventArgs& args) {
                if (auto* hits = args.getIf<int*>("hits")) ++**hits;
            }));
    });
#endif
#ifdef FAKE_LOAD_FAILS
    unit.setLoad([] { throw pwg::RuntimeError("load exploded"); });
#endif
}
