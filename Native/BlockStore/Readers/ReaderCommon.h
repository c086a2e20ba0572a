// What the disk file readers share: the disk number read from a file name,
// the open mode of a reader's own handle, and the one way a reader writes
// into a disk file (keeping the file's last-write time, so that a parent's
// time stamp stays valid for its children).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileIo/QxFile.h"
#include "Files.h"
#include "IVHDFile.h"
#include "WinTypes.h"

// The disk number of a path: the ten digits after the last "disk" (case
// sensitive), whose low 32 bits are the id. who names the reader in the log
// lines ("VHD2" or "Normal VHD"). 0, or 0xFFFFFFFF when the name holds none.
DWORD ReaderDiskIdFromPath(const std::wstring& path, const char* who, DWORD* id);

// What both disk file readers share: the path given at Init, the desired
// access, the reader's own handle and the position, and the operations that
// do not depend on the format. who names the reader in the log lines.
class CDiskFileReader : public IVHDFile {
public:
    CDiskFileReader(const CDiskFileReader&) = delete;
    CDiskFileReader& operator=(const CDiskFileReader&) = delete;

    DWORD Release() override;
    const wchar_t* GetFilePath() override { return m_path.c_str(); }
    DWORD GetDiskID(DWORD* id) override;
    DWORD GetSize(ULONGLONG* size) override;
    void FreeBuffer(void* buffer) override;
    // The virtual disk's size in bytes.
    virtual ULONGLONG DiskSize() const = 0;

protected:
    explicit CDiskFileReader(const char* who) : m_who(who) {}

    const char* m_who;
    std::wstring m_path;
    DWORD m_access = GENERIC_READ;
    std::unique_ptr<plat::IFile> m_file;
    ULONGLONG m_pos = 0;
};

// The start of a reader's ranged read (IVHDFile::Read into a ByteRange): got
// emptied, kCurrentPosition in *offset taken as pos, offset and size checked
// to be whole sectors (else VHDFILE_E_BAD_ARGUMENT after a line naming who).
// 0 with *nothing set when the read starts at or past disk bytes or asks for
// no sector; a null buffer is refused only when there is something to read.
DWORD BeginRangedRead(const void* buffer, DWORD size, ByteRange* got, ULONGLONG pos, ULONGLONG disk, const char* who,
                      ULONGLONG* offset, bool* nothing);

// The part of a range question inside a disk of disk bytes, from the start
// of the sector its offset lies in: [*start, *end). False when there is none.
bool QuestionInsideDisk(const ByteRange& question, ULONGLONG disk, uint64_t* start, uint64_t* end);

// The open mode of a reader's file for the desired access (GENERIC_READ,
// GENERIC_WRITE or both) and the share mode: existing files only, always
// readable.
plat::OpenMode ReaderOpenMode(DWORD access, DWORD share, bool unbuffered);

// Where a native image's block index is unpacked: for an image on a
// snapshot volume of a remote standby conversion, the image's folder mapped
// into the conversion's local temporary folder, created, emptied of "*.idx"
// files and ended by a backslash; otherwise empty (beside the image). who
// names the caller in the log lines. 0, or the code of the folder's set-up.
DWORD StandbyIndexFolder(const std::wstring& imagePath, const wchar_t* who, std::wstring* folder);

// Writes size bytes at offset and leaves the file's last-write time as it
// was: read the time, write, flush, put the time back. *written gets the
// bytes written. 0 or the error of the last failing step; the caller compares
// *written with size itself.
DWORD WriteFileAndPreserveTimePos(plat::IFile& file, const void* buffer, DWORD size, DWORD* written, uint64_t offset);
