// A stand-in addon module for the addons manager's tests. One source, built
// once per addon name; what it needs and does is set at compile time.
#include <string>

#include "bases/Kernel/AddonUnit.hpp"
#include "bases/Kernel/EventService.hpp"

#ifdef FAKE_NEEDS_TOOLKIT
extern "C" int fakeToolkitVersion();
#endif

PWG_ADDON_SETUP {
#ifdef FAKE_REQUIRES
    unit.require(FAKE_REQUIRES, FAKE_REQUIRES_MESSAGE);
#endif
#ifdef FAKE_NEEDS_TOOLKIT
    unit.registerObject("toolkitVersion", fakeToolkitVersion());
#endif
    unit.registerObject("addonName", std::string(FAKE_NAME));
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
