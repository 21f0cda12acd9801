extern "C" int fakeToolkitVersion() { return 3; }
