// Memory that Windows gives through VirtualAlloc and through file mappings of
// an ordinary file: anonymous read-write pages, and a read-write view of an
// open host file, shared with the file (what is written reaches the file).
#pragma once

#include <cstddef>

#include "Files.h"
#include "KernelObjects.h"
#include "WinTypes.h"

namespace plat {

// The system's page size in bytes.
size_t PageSize();
// Reserves and commits bytes of zeroed read-write memory (rounded up to whole
// pages). 0 and *out; ERROR_NOT_ENOUGH_MEMORY when the system has none.
DWORD AllocatePages(size_t bytes, void** out);
// Releases what AllocatePages gave (bytes as asked then).
void FreePages(void* pages, size_t bytes);
// Maps the first len bytes of an open file read-write; the file must be at
// least len bytes long. 0 and the view (unmapped when destroyed);
// ERROR_NOT_SUPPORTED when the file has no host descriptor; else the error.
DWORD MapFileView(IFile& file, size_t len, MappedView* view);

}  // namespace plat
