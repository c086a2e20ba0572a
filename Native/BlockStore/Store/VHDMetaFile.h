// The link file of a session disk, "disk%010u.nox.mta" in the session folder
// (the same name for both image formats): one 24-byte record naming the
// disk's parent and child (the same disk in the previous and next session)
// and whether the backup closed it. A session whose link files name no parent
// is a full backup.
//
// One thread per object; a second open of the same link file for writing
// fails while an object holds it (read sharing only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"
#include "WinTypes.h"

struct VHD_META_RECORD {
    uint32_t reserved;       // 0
    uint32_t parentSession;  // 0: no parent (a full backup's disk)
    uint32_t parentDisk;
    uint32_t childSession;  // 0: no child yet
    uint32_t childDisk;
    uint32_t status;  // 0 while written, 1 once the backup closed the disk
};
static_assert(sizeof(VHD_META_RECORD) == 24, "link record is 24 bytes");

class CVHDMetaFile {
public:
    CVHDMetaFile() = default;
    // Writes the in-memory record back when a file is open (a failure only
    // sets the thread's last error) and closes it.
    virtual ~CVHDMetaFile();
    CVHDMetaFile(const CVHDMetaFile&) = delete;
    CVHDMetaFile& operator=(const CVHDMetaFile&) = delete;

    // Creates (replaces) the link file of disk in session's folder (found
    // through the index file, purge forms not searched). The record is zero in
    // memory and reaches the file with the next write. FALSE on failure.
    BOOL Create(const std::wstring& root, DWORD session, DWORD disk);
    // Opens an existing link file (purge forms of the index searched too) and
    // reads its record. FALSE on failure.
    BOOL Open(const std::wstring& root, DWORD session, DWORD disk);
    // Opens the link file at path (read and write sharing) and reads its record.
    BOOL Open2(const std::wstring& path);
    // Opens the link file of a disk image path "<root>\<base>\S%010u\disk%010u.*":
    // root, session and disk are taken from the last three components. FALSE
    // for a path with fewer than three separators or a failed Open.
    BOOL ParseDiskPath(const std::wstring& diskPath);
    // Records the parent in this record (written first), then records this
    // disk as the child in the parent's link file. A parent session whose
    // folder is empty counts as gone (TRUE). FALSE when a step fails.
    virtual BOOL SetParent(DWORD parentSession, DWORD parentDisk);
    // Records this disk as the parent in the child's link file (child session
    // not 0), then the child in this record. FALSE when a step fails.
    BOOL SetChild(DWORD childSession, DWORD childDisk);
    // Status 1 (closed by the backup), written. FALSE on a failed write.
    BOOL SetStatus();
    // Writes record at offset 0 of the open file: 0, 0xFFFFFFFF for a short
    // write, else a Win32 error (ERROR_INVALID_HANDLE when nothing is open).
    DWORD WriteNode(const VHD_META_RECORD& record);
    // Flushes the open file; 0 or an error.
    DWORD Flush();
    // Closes the file without writing the record back.
    void Close();

    const VHD_META_RECORD& Record() const { return m_record; }
    VHD_META_RECORD& Record() { return m_record; }
    const std::wstring& Path() const { return m_strPath; }
    DWORD Session() const { return m_dwSession; }
    DWORD Disk() const { return m_dwDisk; }
    bool IsOpen() const { return m_file != nullptr; }

protected:
    // Resets the object for disk of session and finds its link file's path.
    BOOL Locate(const std::wstring& root, DWORD session, DWORD disk, BOOL searchPurge, const char* who);
    // A record that did not read: the file dropped, the record cleared and rc
    // made the thread's last error. FALSE.
    BOOL DropUnread(DWORD rc);

    VHD_META_RECORD m_record{};
    std::unique_ptr<plat::IFile> m_file;
    std::wstring m_strRoot;  // with a trailing backslash
    DWORD m_dwSession = 0;
    DWORD m_dwDisk = 0;
    std::wstring m_strPath;
};

// The merge's link object: clearing the parent (session 0) rewrites only this
// record and leaves the former parent's child link alone; with a parent it
// links as CVHDMetaFile does and answers TRUE whatever that gave.
class CMetaFileMgr : public CVHDMetaFile {
public:
    BOOL SetParent(DWORD parentSession, DWORD parentDisk) override;
};
