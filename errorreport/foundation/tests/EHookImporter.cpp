// A library whose import table holds EHookExporter's routine: its one export
// calls it through that import slot.
extern "C" __declspec(dllimport) int EHookFixtureValue(int x);

extern "C" __declspec(dllexport) int EHookCallImported(int x) { return EHookFixtureValue(x) + 1; }
