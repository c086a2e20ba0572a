// The file-share plug-in's services: long-path forms, the process-wide table
// of share connections it made, folder and file tests, file facts, the
// initialisation document reader and the map of system errors to plug-in
// codes. None of them throws; each logs through the plug-in log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BeneathRoot.h"
#include "Files.h"
#include "Time.h"
#include "Xml.h"

// Plug-in codes of the file-share plug-in.
constexpr int kShareOk = 0;
constexpr int kShareNoRootElement = 2;
constexpr int kShareNoObject = 3;
constexpr int kShareEmptyName = 8;
constexpr int kShareNotOpen = 12;
constexpr int kShareAlreadyOpen = 23;  // also: unlisted system errors, an empty file
constexpr int kShareUnknownProperty = 24;
constexpr int kShareAccessDenied = 25;
constexpr int kShareInvalidPath = 35;  // an object name that leaves the root
constexpr int kShareBadRoot = 39;
constexpr int kShareException = 102;

// "\\?\" + a drive path, "\\?\UNC\" + a UNC path without its two backslashes;
// other paths, and paths already holding "\\?\", unchanged.
std::wstring ToLongPath(const std::wstring& path);

// Connects \\server\share[\folder] once per process: later connects of the
// same text only count. 0 or a plug-in code. A connection made before by
// someone else (85) is used without an entry and never cancelled here.
// THREAD SAFETY: the table's lock is held for the whole call.
int ConnectShare(const std::wstring& path, const std::wstring& user, const std::wstring& password);
// Drops one count; the last cancels the connection (forced, open files too).
void DisconnectShare(const std::wstring& path);
// REQUIRES: the table's lock is held (by ConnectShare or DisconnectShare).
bool IsShareConnected(const std::wstring& path);

// The tests of the root folder itself (the configured folder).
bool IsExistingFolder(const std::wstring& path);
bool CanListFolder(const std::wstring& path);
// Creates, writes and deletes \NTFSPluginTest.txt in the folder.
bool CanWriteTestFile(const std::wstring& path);

// What lies below the root is reached through plat::BeneathRoot: a symbolic
// link at any component of a name is no object and no folder (25 where a
// code is answered), never followed.
bool IsExistingFolder(const plat::BeneathRoot& root, const std::wstring& folder);
// 0 an existing file; 3 missing or a folder; else the mapped error.
int CheckObjectFile(const plat::BeneathRoot& root, const std::wstring& name);
// The size and creation time of a file; false for a missing name or a folder.
bool GetObjectFileInfo(const plat::BeneathRoot& root, const std::wstring& name, uint64_t* size, FILETIME* creationTime);
// The bytes of every file in the folder (an empty name: the root), of
// sub-folders too when recursive. Links are neither counted nor entered; the
// temporary files of writes are never counted, and those that a killed
// writer left behind are removed on the way.
uint64_t GetFolderSize(const plat::BeneathRoot& root, const std::wstring& folder, bool recursive);
// Removes the temporary files that killed writers left in the folder: a
// temporary file that no one holds open and that has not been written to for
// kLeftoverTemporaryAgeSeconds. Another writer's file is never touched.
void ClearLeftoverTemporaries(const plat::BeneathRoot& root, const std::wstring& folder);
constexpr uint64_t kLeftoverTemporaryAgeSeconds = 15 * 60;
// Creates the folder and its missing parents below the root; false for an
// empty name (the root itself), with the last error set.
bool MakeFolderTree(const plat::BeneathRoot& root, const std::wstring& folder);
// "%d-%02d-%02dT%02d:%02d:%02d" of a UTC time; empty when it does not convert.
std::wstring FileTimeToXmlText(const FILETIME& time);
int MapWin32Error(DWORD error);
std::wstring ToDecimalText(int64_t value);

// The object file of a name below the root folder (which ends with a
// separator). An object name is a relative path: a name with a ".." component,
// a drive or stream colon, a NUL, or that starts with two separators (an
// absolute form) is refused with 35 and *path stays empty.
int ObjectPathBelowRoot(const std::wstring& rootFolder, const std::wstring& name, std::wstring* path);

// The initialisation document. A text that does not parse shows up as
// missing nodes in the queries.
struct InitDocument {
    plat::xml::DocPtr doc;
};
std::unique_ptr<InitDocument> LoadInitDocument(const std::wstring& text);
void ReleaseInitDocument(std::unique_ptr<InitDocument>& document);
struct NodeRecord {
    std::wstring xml;   // the node as XML text
    std::wstring text;  // its text content
    std::wstring name;  // its name
};
// The first node the XPath selects; null when none does.
std::unique_ptr<NodeRecord> SelectNodeText(const InitDocument* document, const std::string& xpath);
