// The self-extracting code of a downloaded patch package, as the update
// tools start it: PatchPackageRunner "<package>" /s /v"<patch installer
// switches>". The package is a signed PE file whose RCDATA resource
// "CABINET" is the patch's setup image (SuiteInstaller.inf,
// SuiteInstaller.XML, the language folders and the payload). A run:
//   1. makes a new owner-only folder under %TEMP% and copies the package
//      into it, so that what is checked is what is unpacked;
//   2. checks the copy's signature with the update core's check (the
//      embedded signature verifies and its one signer is the maker);
//   3. unpacks the cabinet into the folder's "setup" folder (no entry may
//      lead out of it; the entries together may declare at most the
//      package's size times HKLM\SOFTWARE\Nox\PatchPackageRunner
//      CabinetExpansionFactor (a DWORD, kDefaultExpansionFactor when unset or
//      0) and no more than the free space, and none may run past its declared
//      size) and removes the copy;
//   4. links the installed SuiteInstaller (beside this program) into the
//      setup folder, starts it there with the words after /v, waits for it
//      and removes the folder;
//   5. ends with SuiteInstaller's exit status.
// Every refusal is logged with its reason in <home>Logs\PatchPackageRunner.log
// (%TEMP%\PatchPackageRunner.log without an installation folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace runner {

// Exit codes of a run that did not get to SuiteInstaller's end.
enum RunnerExit : int {
    kExitCommandLine = 87,   // no package, or an argument that is not /s or /v...
    kExitNoPackage = 2,      // the package cannot be read
    kExitSignature = 3,      // unsigned, not the maker's, changed or cut short
    kExitNoCabinet = 4,      // no payload cabinet, or one that does not unpack
    kExitEscapingEntry = 5,  // a cabinet entry whose name leads out of the folder
    kExitSetupFailed = 6,    // the folder, the link or the start of SuiteInstaller failed
    kExitTooLarge = 7,       // the cabinet expands past its bound or the free space
};

// The default bound of a package's expansion, in multiples of its size.
inline constexpr uint64_t kDefaultExpansionFactor = 16;

// The resource that holds the payload cabinet.
inline constexpr const wchar_t* kCabinetResourceName = L"CABINET";
inline constexpr unsigned short kRtRcdata = 10;

// One whole run with the program's arguments (argv[1..]); the exit code.
int RunPackage(const std::vector<std::wstring>& args);

}  // namespace runner
