// Steps run side by side on a few short-lived threads: for flushes, which
// issued together share the file system's journal commits, where one after
// the other each waits for a commit of its own.
#pragma once

#include <cstddef>
#include <functional>

#include "Errors.h"
#include "WinTypes.h"

namespace plat {

// Runs step(i) for every i below count on up to eight threads at once (the
// caller's among them; fewer when no thread can be made). Every step runs;
// 0 or the first failure's error.
[[nodiscard]] DWORD RunTogether(size_t count, const std::function<DWORD(size_t)>& step);
// The same on up to `threads` threads at once (at least the caller's): for
// steps that mostly wait on a peer which answers many of them at a time.
[[nodiscard]] DWORD RunTogether(size_t count, size_t threads, const std::function<DWORD(size_t)>& step);

}  // namespace plat
