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

#include "CoreFuncsSessions.h"
#include "WinTypes.h"
#include "XMLFileMgr.h"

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
