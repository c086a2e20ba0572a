// Closing a replaced file after the caller has gone on.
//
// A rename over a file whose last name it was frees that file's blocks inside
// the rename, and on a file system mounted with online discard the rename
// then waits for the disk to trim them. A caller that keeps the old file open
// across its rename (so the rename only swaps names) hands it here once it no
// longer needs it: the last close, and with it the freeing, happens on the
// closing thread.
//
// Nothing durable waits on it: the old file has no name any more, and after a
// crash the file system frees an unnamed file itself. At most
// kLateCloseMaxWaiting files wait; beyond that a file is closed at once, by
// the caller. The closing thread is started on first use (again in a forked
// child, which inherits no thread, with a state of its own), and a process
// that ends meanwhile closes the waiting files in its exit, as it would any
// other.
#pragma once

#include <cstddef>
#include <memory>

#include "Files.h"

namespace plat {

constexpr size_t kLateCloseMaxWaiting = 1024;

// Hands file to the closing thread (a null file is ignored).
void CloseLater(std::unique_ptr<IFile> file);

// Waits until every file handed over so far is closed (tests, and callers
// that must see the space given back).
void WaitForLateCloses();

}  // namespace plat
