// The disk a job backs up: a raw image file or a block device, read through
// the files layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"
#include "WinTypes.h"

namespace jobengine {

class CSourceDisk {
public:
    // Opens the source for reading and learns its size (a device reports no
    // file size, so its end is found by reading). 0 or the code;
    // ERROR_INVALID_DATA for a size that is 0 or not a multiple of 512.
    DWORD Open(const std::wstring& path);
    // Reads exactly length bytes at offset; 0 or the code.
    DWORD Read(uint64_t offset, void* buffer, size_t length);
    uint64_t Size() const { return m_size; }
    const std::wstring& Path() const { return m_path; }

private:
    uint64_t ProbeEnd();

    std::unique_ptr<plat::IFile> m_file;
    std::wstring m_path;
    uint64_t m_size = 0;
};

}  // namespace jobengine
