// Compiled in first, before anything else, in every source of a library built
// with nox_declared_exports(... ALL_HEADERS) (cmake/NoxTargets.cmake): the
// platform layer and the stand-ins whose headers all are their interface.
// Whatever the headers that a source includes declare is exported; the
// source's own code, after its includes, stays hidden unless a header
// declared it. Each such source ends its includes with the one line
//   #pragma GCC visibility pop
// and the library's test <library>_Exports fails for one that does not.
#pragma GCC visibility push(default)
