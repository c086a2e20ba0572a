// The update manager's start-up checks: the files it needs in its folder,
// the information file of downloaded updates re-created when missing or
// damaged, and Status.xml brought in line with the installed versions.
#pragma once

#include <string>

// A new empty AlreadyDownloadedUpdateInfo.xml at path (a damaged one is
// replaced), saved whole: 1, or 0 when it cannot be made or saved.
int CreateDownloadedUpdateInfoFile(const std::wstring& path);
// The language libraries: the update texts' path and the message texts
// loaded (once; a missing library leaves the activity texts empty). The
// start-up loads them before its checks, whose activity records need them.
void LoadLanguageTexts();
// PMProductCodes.xml, PMSettings.INI and PMClient.xml present (the XML files
// loadable), AlreadyDownloadedUpdateInfo.xml present or made: 1, else 0
// with the failure logged and reported (activity 512 missing, 514 damaged).
int CheckEnvironment();
// Status.xml against the installed versions: a package installed already
// gets InstallStatus 1, a newer one -1, an older one is removed; the file
// goes when no package is left (or it does not load), else it is saved whole.
void CheckAndSetUpdateInstallStatus();
