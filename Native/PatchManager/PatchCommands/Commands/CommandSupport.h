// What the check and download commands share: the server layout, the paths
// of their files, the whole-file digest, the job-status report and the rule
// that a recorded package file is used only inside the product's updates
// folder.
#pragma once

#include <cstdint>
#include <string>

#include "PatchCommand.h"
#include "PatchUtilities.h"

namespace patch {

inline constexpr wchar_t kUpdateLogArgument[] = L"Logs\\Updates.Log";

// ServerType of [DownloadServer] (the downloader's reading: missing counts as
// a staging server) is not 0.
bool StagingServer(const wchar_t* settingsPath);
// The product folder: the last non-empty "/" part of the path on source;
// empty when there is none or it is not one path component.
std::wstring ProductFolder(const wchar_t* pathOnSource);
// The server folder of the current product's files: "QorAppUpdates/" and the
// product folder with "/" for a staging server, else the path on source.
std::wstring RemoteFolder(bool staging, const wchar_t* pathOnSource);
// The update manager folder, the component word's subfolder and name into
// out (260); false when the word is not one path component or it does not fit.
bool CommandFilePath(const std::wstring& componentWord, const wchar_t* name, wchar_t* out);
// The update manager folder, the component word's subfolder and the names of
// the available, downloaded and (when asked for) status file into the
// three buffers; false when the word is not one component or a path does not fit.
bool CommandFilePaths(const std::wstring& componentWord, wchar_t* available, wchar_t* downloaded, wchar_t* status);
// The downloader type of a protocol (case ignored): 502 FTP, 500 HTTP, 501 any other.
int DownloaderType(const wchar_t* protocol);
// A new downloader of the type from the factory, or null with the warning.
IDownloader* NewDownloader(int type, const wchar_t* warning);
// The downloader *held is replaced by a new one of the type (NewDownloader,
// with the warning): 1 when there is one, 0 when it failed or threw (*held
// then null).
int ReplaceDownloader(IDownloader** held, int type, const wchar_t* warning);
// What every command's environment check reads first: the path on source (as
// far as it can be read), the settings file and the update manager folder,
// each into a buffer of 260; false when the settings file or the folder is not there.
bool ReadCommandFolders(wchar_t* pathOnSource, wchar_t* settingsFile, wchar_t* managerFolder);
// The file exists and loads as XML; otherwise the critical line, its
// activity record (512, not when missing is quiet; 514) and false.
bool RequireXmlFile(const wchar_t* path, bool quietWhenMissing = false);
// True when path names a file directly inside the current product's updates
// folder (patches root, "QorAppUpdates", product folder).
bool InProductUpdatesFolder(const std::wstring& path);
// The MD5 digest text of a file read whole into one buffer (a new text of 50
// characters the caller frees with free()), or null with its warning.
wchar_t* DigestOfFile(CCryptography* cryptography, const wchar_t* path);
// The update text of an id formatted with the argument, or as it is stored
// without one, cut to the job record's 255 characters.
void JobText(wchar_t (&out)[256], DWORD id, const wchar_t* argument = nullptr);
// Hands the record to the host's job-status call-back, when one is installed.
void ReportJob(JobInfo& job);

}  // namespace patch
