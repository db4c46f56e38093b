// A DLL that carries only a version resource, for the version-information tests.
extern "C" int qzconfVersionStub() { return 0; }
