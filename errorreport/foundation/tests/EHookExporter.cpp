// A library exporting one routine, imported by EHookImporter: the import
// hooks' test patches the importer's slot for it.
extern "C" __declspec(dllexport) int EHookFixtureValue(int x) { return x * 3; }
