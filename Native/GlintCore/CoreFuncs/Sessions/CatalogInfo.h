// The granular catalog information file of an Exchange sub-session,
// "GRT_%u.xml" in the sub-session's granular catalog folder
// ("Catalog\S%010d\GRT_%u" under the chain folder that holds the session):
// for each database, where its granular catalog lies and which files it had.
//
// File form (the XML file manager's document):
//   <DBGRTCatalog>
//     <DBGRTInfo LogicalPath DBName Caption [EdbPath StmPath SysPath LogPath] GRTPath IsCreated>
//       <DBFileList FullPath=".."/>...            (record kind 2 only)
//     </DBGRTInfo>...
//   </DBGRTCatalog>
// GRTPath is stored relative to the destination root, so the file stays valid
// when the destination is reached under another path; IsCreated is "1" or "0".
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"
#include "Xml/XMLFileMgr.h"

// One database. GRTPath is absolute in memory.
struct DB_GRT_INFO {
    std::wstring LogicalPath;
    std::wstring DBName;
    std::wstring Caption;  // names the database in log lines
    std::wstring EdbPath;  // the four per-role paths: record kind 1 only
    std::wstring StmPath;
    std::wstring SysPath;
    std::wstring LogPath;
    std::wstring GRTPath;
    bool IsCreated = false;
    std::vector<std::wstring> DBFileList;  // record kind 2 only
};

// Record kinds: which optional fields travel through the file. The kind is
// not stored; writer and reader must agree on it.
constexpr DWORD kGrtKindRolePaths = 1;
constexpr DWORD kGrtKindFileList = 2;

constexpr DWORD kGrtInvalidParam = 0xA1000057u;
constexpr DWORD kGrtNoRecords = 0xFFFFFFFFu;
constexpr DWORD kGrtNotFound = 0xFFFFFFFEu;

// Writes and reads one granular catalog information file.
class CGRTJobScriptMgr : public CXMLFileMgr {
public:
    // A null path is logged and leaves the script path empty.
    explicit CGRTJobScriptMgr(const wchar_t* scriptPath);
    // Clears the script path; the base then saves a document opened for
    // writing and releases it.
    ~CGRTJobScriptMgr() override;

    // Builds the document of records (GRT paths made relative to destRoot
    // when they contain it; the caller's records are changed alike). The file
    // is written when the manager is destroyed. 0, kGrtInvalidParam for an
    // empty script path, or the opening's code.
    DWORD WriteGRTJobScript(std::vector<DB_GRT_INFO>& records, const wchar_t* destRoot, DWORD kind);
    // Appends the file's records to records (GRT paths joined to destRoot).
    // 0, kGrtInvalidParam (empty path or no file), the loading's code, or
    // kGrtNoRecords when a record cannot be had (those read stay appended).
    DWORD ReadGRTJobScript(std::vector<DB_GRT_INFO>& records, const wchar_t* destRoot, DWORD kind);

protected:
    void LogMessage(DWORD level, DWORD errorCode, const wchar_t* format, ...) override;

private:
    std::wstring m_scriptPath;
};

extern "C" {

// Saves records as the file of sub-session sub of session num of dest. 0,
// 0x80070057 for a missing argument or a missing folder (without
// createFolder), the path lookups' codes, or the script's own code when the
// file could not be written.
DWORD QxSaveDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num, DWORD sub,
                                       bool createFolder, DWORD kind);
// Appends the records of that file to records. 0 also when the file does not
// exist (no records); 0x80070057, the path lookups' codes, or the script's
// code when an existing file cannot be read.
DWORD QxReadDatabaseCatalogInformation(std::vector<DB_GRT_INFO>& records, const wchar_t* dest, DWORD num, DWORD sub,
                                       DWORD kind);
// The first record whose LogicalPath joined with DBName equals identity
// (without case). 0, 0x80070057, or kGrtNotFound.
DWORD QxGetDatabaseCatalogInformation(DB_GRT_INFO* out, const wchar_t* identity, const wchar_t* dest, DWORD num,
                                      DWORD sub);
// The first record whose EdbPath equals edbPath (without case).
DWORD QxGetDatabaseCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath, const wchar_t* dest,
                                               DWORD num, DWORD sub);
// The same over every Exchange writer sub-session of the session at sessPath.
DWORD QxGetExchDBGRTCatalogInformationByEDBPath(DB_GRT_INFO* out, const wchar_t* edbPath, const wchar_t* sessPath);

}  // extern "C"
