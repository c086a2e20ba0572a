// The silent update install commander: one downloaded patch per run (the
// packages of a product lowest version first), in the product order 1, 2, 16, 4, 8, chained through the patch installer, which
// starts `UpdateCmd` (this program) again when its patch ends.
#pragma once

#include <string>

#include "InstallClaim.h"
#include "PatchStatus.h"

namespace updt {

inline constexpr const wchar_t* kUpdateManagerKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Update Manager";
inline constexpr const wchar_t* kPatchFinishEvent =
    L"OSEVENT_PATCH_INSTALL_FINISH_737cfa94-55ae-471d-9112-576a918b12e6";
inline constexpr const wchar_t* kVantorService = L"ZQQorAppSvc";

// Writes `UpdateCmd`: the commander's full path, in double quotes.
// 0, 2 when the installation folder or HKEY_LOCAL_MACHINE cannot be read,
// 3 when the value cannot be written.
int RegisterUpdateCommand();
// 0 and <home>Update Manager\QorApp\, or 2.
int GetUpdateManagerFolder(std::wstring* folder);
// 0 and the record of the package to install next over the installed
// version (ReadNextPatchStatus; installed 0: the lowest pending), 2 without
// the installation folder, else the status reader's code.
int GetPatchStatusForProduct(int bit, PatchStatusRecord* record, unsigned long installed = 0);
void MarkServicesForRestart();
void WriteCommanderExitCode(int value);

// One whole run; the process's exit code (0 or -1).
int RunUpdateCommander();

// The program's usage, for a person who asks for it.
inline constexpr const wchar_t* kCommanderUsage =
    L"usage: UpdateInstaller\n"
    L"  installs the next downloaded patch silently (no arguments); the patch installer starts it again\n"
    L"  until every downloaded patch is installed; exit code 0, or 255 on failure";

}  // namespace updt
