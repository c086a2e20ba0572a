// Where an archived file's pieces live.
//
// Cloud destination (paths as CloudGate takes them):
//   \\<node>\NoxGUID\GUIDFILE.txt, \\<node>\NoxGUID\FilecopyEncryptionSettings.dat
//   \\<node>\<drive>\<dir>...\<name>              the data file of <drive>:\<dir>...\<name>
//   \\<node>\<drive>\<dir>...\<name>.NoxM         its master metadata file
//   \\<node>\<drive>\<dir>...\<name>.<v>.NoxF     the metadata file of version v
// Local catalog: <install>\Catalog\<node>\<destination GUID>\<drive>\<dir>...
// holds the local copies of the metadata files.
//
// The node is the cloud session's node name (the first folder at the
// destination root) when known, else this machine's DNS host name.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace archive {

// Components of a path; '\' and '/' both separate, empty components skipped.
std::vector<std::wstring> SplitPathComponents(const std::wstring& path);
// Text after the last '\' (the whole text when there is none).
std::wstring FileNameOf(const std::wstring& path);
// Text before the last '\' (the whole text when there is none).
std::wstring DirectoryOf(const std::wstring& path);
// This machine's DNS host name, or its computer name when that is not known.
std::wstring HostNodeName();
// The DNS host name as the job interface gives it (QxArchiveGetDNSHostName),
// empty when it gives none. Bound at link time by one of two units:
// JobInterfaceHost.cpp, the library's, imports it from libCoreApi.so;
// ComputerNameHost.cpp, for the programs built on the archive code without
// the job interface (the archive fuzz targets, the threaded features test),
// gives none, so that those take the computer name.
std::wstring JobInterfaceHostName();
// The node: `sessionNode` when not empty, else HostNodeName().
std::wstring NodeNameOr(const std::wstring& sessionNode);
// \\<node>\ + the source path's directory without colons.
std::wstring CloudDirectoryOf(const std::wstring& node, const std::wstring& sourcePath);
// <install>\Catalog\<node>[\<guid>]\ + the source path's directory without colons.
std::wstring LocalCatalogDirectoryOf(const std::wstring& install, const std::wstring& node, const std::wstring& guid,
                                     const std::wstring& sourcePath);
// \\<host>\<name>, the host never being the session's node name.
std::wstring CloudNodePath(const std::wstring& name);
// \\<node>\<drive>\<rest> back to <drive>:\<rest> without the metadata
// extensions. 0 and the source path, or 1 (and "") when the shape is wrong.
int SourcePathOfCloudPath(const std::wstring& cloudPath, std::wstring* source);
bool EqualsNoCaseText(const std::wstring& a, const std::wstring& b);
// Creates the missing folders of a local path, level by level; failures of a
// level are logged and do not stop the walk. True when the walk ran.
bool CreateLocalDirectoryTree(const std::wstring& localPath);
// True when a name from a listing or a caller is one path component: not
// empty, no separator, no ':' or NUL, not "." or "..".
bool IsSafeComponent(const std::wstring& name);

// The archive log line for a CloudGate code (level 4).
void LogCloudError(int32_t code);
// The log line and the activity message of a failed cloud call on the file
// whose source path is given.
void ReportCloudError(int32_t code, const std::wstring& sourcePath);

}  // namespace archive
