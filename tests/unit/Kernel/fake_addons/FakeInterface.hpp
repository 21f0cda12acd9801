#pragma once
// The interface the fake addon modules hand over. A module may be built with
// another VERSION (a module left from another build of the program) or hand
// over another struct altogether.
#include <cstdint>
#include <string>

#ifndef FAKE_INTERFACE_VERSION
#define FAKE_INTERFACE_VERSION 1
#endif

namespace pwg::test {

struct FakeAddonInterface {
    static constexpr std::uint32_t VERSION = FAKE_INTERFACE_VERSION;
    std::string addonName;
    int toolkitVersion = 0;
};

struct OtherAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    int value = 0;
};

}  // namespace pwg::test
