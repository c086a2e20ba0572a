// Catalog: the reader of file-system catalog files. The engine walks a
// catalog's nodes through it. The catalog file format is the library's own;
// this stand-in knows none and opens no file, so every catalog reads as
// absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

// One node as GetChildren hands it out: its id at byte 0, its display name
// (UTF-16, zero-terminated) from byte 1604.
constexpr size_t kCatalogNodeEntrySize = 4288;
constexpr size_t kCatalogNodeNameOffset = 1604;
constexpr size_t kCatalogNodeNameChars = (kCatalogNodeEntrySize - kCatalogNodeNameOffset) / 2;
constexpr uint32_t kCatalogRootNode = 0xFFFFFFFFu;

extern "C" {

// A handle of the opened catalog file; 0 when it cannot be opened.
uintptr_t OpenCatalogFile(const wchar_t* path);
// count node entries (malloc'd, freed with free by the caller), or null with
// count 0.
void* GetChildren(uintptr_t handle, uint32_t parent, uint32_t* count);
void CloseCatalogFile(uintptr_t handle);

}  // extern "C"

using PFN_OpenCatalogFile = decltype(&OpenCatalogFile);
using PFN_GetChildren = decltype(&GetChildren);
using PFN_CloseCatalogFile = decltype(&CloseCatalogFile);
