// Closing a replaced file after the caller has gone on.
//
// A rename over a file whose last name it was frees that file's blocks inside
// the rename, and on a file system mounted with online discard the rename
// then waits for the disk to trim them. A caller that keeps the old file open
// across its rename (so the rename only swaps names) hands it here once its
// new file is durable: the last close, and with it the freeing, happens on a
// thread of its own.
//
// Nothing durable waits on it: the old file has no name any more, and after a
// crash the file system frees an unnamed file itself. At most
// kLateCloseMaxWaiting files wait; beyond that a file is closed at once, by
// the caller. Each file gets a detached thread of its own, so a forked child
// inherits no closing thread, and a process that ends meanwhile closes the
// file in its exit, as it would any other.
#pragma once

#include <cstddef>
#include <memory>

#include "Files.h"

constexpr size_t kLateCloseMaxWaiting = 64;

// Hands file to the closing thread (a null file is ignored).
void CloseLater(std::unique_ptr<plat::IFile> file);

// Waits until every file handed over so far is closed (tests, and callers
// that must see the space given back).
void WaitForLateCloses();
