// The product folder of the path on source, the status file's path and the
// name of a release's description library.
#pragma once

#include <optional>
#include <string>

namespace patch {

// The description library a release publishes beside the product's files on
// the server: the one the check reads, and its 32-bit twin, which a download
// treats alike.
inline constexpr wchar_t kDescriptionLibrary[] = L"AvailableUpdateInfoDll_x64.dll";
inline constexpr wchar_t kDescriptionLibraryX86[] = L"AvailableUpdateInfoDll_x86.dll";

// First form: the last "/"-separated part of the path on source (empty when
// there is none, or when it is not one path component).
void GetProductFolderFromPathOnSource(const std::wstring& pathOnSource, std::wstring& folder);
// The same; false (folder empty) when the last part is not one path component.
bool ProductFolderFirstForm(const std::wstring& pathOnSource, std::wstring* folder);
// Second form: the text after the last "/" (one trailing "/" removed); 0 when
// there is no "/" or it comes first, or the text is not one path component.
int ParseVantorAppNameFromPMClient(wchar_t* out);
// Appends update manager folder + product folder + "\Status.xml" to out. The
// product folder is the component word of the command that runs (where its
// report writes the status file, StatusFolderScope), else the second form.
int GetStatusXmlFilePath(wchar_t* out);

// While it lives, the component word of a running command names the folder
// of the current product's status file (an empty word: the update manager
// folder itself, as the report writes it); a word that is not one path
// component names none. The word before it is back when it ends. Commands
// run one at a time; the word is read under a lock from any thread.
class StatusFolderScope {
public:
    explicit StatusFolderScope(const std::wstring& componentWord);
    ~StatusFolderScope();
    StatusFolderScope(const StatusFolderScope&) = delete;
    StatusFolderScope& operator=(const StatusFolderScope&) = delete;

private:
    std::optional<std::wstring> before_;
};

}  // namespace patch
