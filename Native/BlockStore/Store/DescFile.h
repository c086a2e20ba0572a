// The session map "SessionMap.dsc" of a session folder: one 8-bit text line
// per file of the session, "name\t\tSECTION\r\n" (a note follows as "\t;note"),
// naming the disk images (section VHD) and the metadata block files.
//
// A writer calls Create once and then one Add...Section per line (the write
// path adds the lines when the session closes); a reader calls Open or Open2
// once and walks the sections with GetNextSection. One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "Files.h"
#include "WinTypes.h"

class IEventMessage;

// Section types (the block command's numbers).
enum : DWORD {
    DESC_SECTION_UNKNOWN = 0,
    DESC_SECTION_SESSION_HEADER = SECTION_SESSION_HEADER,
    DESC_SECTION_SUBSESSION_METADATA = SECTION_SUBSESSION_METADATA,
    DESC_SECTION_VHD_HEADER = SECTION_VHD_HEADER,
    DESC_SECTION_VHD = SECTION_VHD,  // a disk image
    DESC_SECTION_VHD_TRAILER = SECTION_VHD_TRAILER,
    DESC_SECTION_SESSION_TRAILER = SECTION_SESSION_TRAILER,
    DESC_SECTION_UNLISTED = 7,  // stored like a block but never listed in the map
};

// One line of the map as read.
struct DESC_SECTION {
    char szFileName[20];  // at most 19 characters, zero-terminated
    DWORD dwSectionType;  // 0..6; 0 for a name that matches none
    ULONGLONG ullSize;    // the named file's size (Open, sections other than VHD); else 0
};

class CDescFile {
public:
    static constexpr const wchar_t* kFileName = L"SessionMap.dsc";

    CDescFile() = default;
    ~CDescFile();
    CDescFile(const CDescFile&) = delete;
    CDescFile& operator=(const CDescFile&) = delete;

    // Creates (or truncates) folder\SessionMap.dsc and keeps it open for the
    // lines, sharing reads only. FALSE (GetLastErrorCode) on failure or for an
    // empty folder.
    BOOL Create(const std::wstring& folder);
    // Appends "disk%010u.Nox\t\tVHD\r\n" (format 0) or "disk%010u.VHD..." (format 1).
    // FALSE for another format or when the whole line could not be written
    // (112 for a short write); the failure is also reported to the job's
    // activity log when one was set.
    BOOL AddDiskSection(DWORD disk, DWORD format);
    // Appends "block%010u.ctf\t\tNAME\r\n" ("\t;note" before the line end when the
    // note is not empty). A write that fails with 6 or 64 before any byte is
    // reopened and retried (up to 11 reopens, 60 s apart). FALSE on failure.
    BOOL AddMetaDataSection(DWORD block, DWORD sectionType, const std::wstring& note);
    // Reads folder\SessionMap.dsc (at most kMaxMapBytes) into the section list
    // and fills each non-disk section's size from its file in the folder.
    // FALSE when the map cannot be read or a named file is missing (the
    // sections parsed so far stay). Parsing stops quietly at the first line
    // without two fields.
    BOOL Open(const std::wstring& folder);
    // As Open, without looking at the named files (sizes 0); an empty folder
    // reads "SessionMap.dsc" alone.
    BOOL Open2(const std::wstring& folder);
    // The record at the read position, which then moves on; FALSE at the end.
    BOOL GetNextSection(DESC_SECTION* section);
    // The sections read, in file order.
    const std::vector<DESC_SECTION>& Sections() const { return m_sections; }
    // "SESSION_HEADER" ... "SESSION_TRAILER" for 1..6, "UNKNOWN" otherwise.
    static const char* GetSectionName(DWORD sectionType);
    // The job's activity log (not owned; may be null).
    void SetActivityLog(IEventMessage* log) { m_pActivityLog = log; }
    DWORD GetLastErrorCode() const { return m_dwLastError; }
    ULONGLONG GetBytesWritten() const { return m_ullWritten; }
    // Closes the map (the destructor does too).
    void Close();

    // A map larger than this is refused by the readers (no session has lines for that many files).
    static constexpr uint64_t kMaxMapBytes = 16u << 20;

private:
    BOOL WriteLine(const std::string& line, const char* function);
    BOOL ReadMap(const std::wstring& folder, bool appendBackslash, bool withSizes);
    BOOL Fail(DWORD code) {
        m_dwLastError = code;
        return FALSE;
    }

    std::unique_ptr<plat::IFile> m_file;
    std::wstring m_strPath;
    std::wstring m_strFolder;
    std::vector<DESC_SECTION> m_sections;
    size_t m_readPos = 0;
    DWORD m_dwLastError = 0;
    IEventMessage* m_pActivityLog = nullptr;
    ULONGLONG m_ullWritten = 0;
};
