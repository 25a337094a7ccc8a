// One name looked up through one header, for the compile checks of the library's surface
// (tests/surface/CMakeLists.txt): the check's build succeeds exactly when the header offers
// the name. Never linked into anything.
#include OSTREL_PROBE_HEADER

#ifdef OSTREL_PROBE_TYPE
using Probe = OSTREL_PROBE_TYPE;
#else
using Probe = decltype(&OSTREL_PROBE_ENTITY);
#endif
