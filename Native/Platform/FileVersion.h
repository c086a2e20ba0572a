// File version resources of Windows programs and libraries (PE files), read
// the way the system's version functions read them: the version resource
// (RT_VERSION) of the file, then values of it by sub-block path.
//
// The file is read as data through the bounded PE reader (PeImage.h) and the
// files layer (Files.h), so Windows paths work as everywhere in the engine.
//
// Sub-block paths: "\" (the fixed file information), "\VarFileInfo\Translation"
// (pairs of 16-bit language and code page), "\StringFileInfo\<lang><cp>\<name>"
// (text values such as FileVersion; "<lang><cp>" is eight hex digits). Keys
// compare without case.
#pragma once

#include "PeImage.h"
#include "WinTypes.h"

// The size in bytes of the file's version resource; 0 with the last error set:
// the file's own error, ERROR_BAD_EXE_FORMAT (193) for a file that is not a
// well-formed PE file, ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when it has no
// version resource, ERROR_RESOURCE_DATA_NOT_FOUND (1812) when the resource is
// damaged. *handle (may be null) is set to 0.
DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle);
// Copies the version resource into data (len bytes, at least the size above:
// ERROR_INSUFFICIENT_BUFFER otherwise). FALSE with the last error as above.
BOOL GetFileVersionInfoW(const wchar_t* path, DWORD handle, DWORD len, void* data);
// A value of a block that GetFileVersionInfoW filled. *buffer points into the
// block: at the value's bytes (*len bytes) for a binary value, at its text as
// little-endian UTF-16 code units (char16_t, *len characters with the
// terminating NUL) for a text value. FALSE with ERROR_RESOURCE_NAME_NOT_FOUND
// (1814) when there is no such value.
BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, const void** buffer, UINT* len);
