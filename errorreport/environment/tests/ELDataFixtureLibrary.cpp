// A library whose only content of interest is its "ELDATA" resource,
// written by the independent writer of check_eldata_lookup.py.
extern "C" __declspec(dllexport) int ELDataFixtureMarker() { return 30221; }
