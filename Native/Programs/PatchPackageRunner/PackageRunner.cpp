/*
 * Takes one update package from command line to finished installer run. RunPackage drives the
 * steps in a fixed order: private copy, signature check, unpacking, placing the installed
 * installer among the unpacked files, starting it and waiting. A step that fails logs the reason
 * and yields an exit code, which RunPackage returns at once; the RunFolder object then clears away
 * whatever the run had put on disk. Messages name the package the caller gave, while the work is
 * done on the copy. Once the installer has run, its exit code becomes the result.
 */
#include "PackageRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "BeneathRoot.h"
#include "CabinetExtract.h"
#include "CommandLine.h"
#include "Environment.h"
#include "Files.h"
#include "Module.h"
#include "PeImage.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "WinTrust.h"

namespace runner {
namespace {

using updt::kLogError;
using updt::kLogInfo;
using updt::WriteLog;

// One name for three uses: the installed program beside this one, the name a package may not bring
// itself, and the entry LinkInstaller makes in the setup folder.
constexpr const wchar_t* kInstaller = L"SuiteInstaller";
constexpr const wchar_t* kRunnerSettingsKey = L"SOFTWARE\\Nox\\PatchPackageRunner";
constexpr const wchar_t* kExpansionFactorValue = L"CabinetExpansionFactor";

struct Switches {
    std::wstring package;
    std::wstring installerSwitches;  // the text after /v
};

// The package must come first; the switches after it may stand in any order. Anything not
// recognised stops the run, so a mistyped switch is not silently dropped.
bool ReadSwitches(const std::vector<std::wstring>& args, Switches* out) {
    if (args.empty() || args[0].empty()) {
        WriteLog(kLogError, L"No package is given.");
        return false;
    }
    out->package = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        // The length test makes a[1] valid in the conditions below, which read it only when marked
        // is true.
        const bool marked = a.size() >= 2 && (a[0] == L'/' || a[0] == L'-');
        if (marked && a.size() == 2 && (a[1] == L's' || a[1] == L'S')) continue;  // silent: there is no window
        // Takes all the text after the letter: "/v/qn" gives "/qn", and "/v" alone gives an empty
        // string. A later /v replaces an earlier one.
        if (marked && (a[1] == L'v' || a[1] == L'V')) {
            out->installerSwitches = a.substr(2);
            continue;
        }
        WriteLog(kLogError, L"Unknown argument %s.", a.c_str());
        return false;
    }
    return true;
}

// Removes a folder below the root with everything in it; a link is removed
// as itself, never followed.
void RemoveTree(const plat::BeneathRoot& root, const std::wstring& relative) {
    std::vector<plat::DirEntry> entries;
    // A folder that cannot be listed is skipped over, and single failures are ignored: removal
    // goes as far as it can and reports nothing.
    if (root.List(relative, &entries) == 0) {
        for (const plat::DirEntry& e : entries) {
            const std::wstring child = relative.empty() ? e.name : relative + L"\\" + e.name;
            // Looked at before descending, so that a link marked as a directory as well is not
            // walked into.
            const bool link = (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (e.info.IsDirectory() && !link) {
                RemoveTree(root, child);
            } else if (link) {
                std::string host;
                if (plat::MapPathLexical(root.PathOf(child), &host) == 0) (void)::unlink(host.c_str());
            } else {
                (void)root.Delete(child);
            }
        }
    }
    // Comes after the children because a folder has to be empty to be removed. The empty name
    // stands for the root itself, which ~RunFolder removes.
    if (!relative.empty()) (void)root.RemoveDirectory(relative);
}

// The run's own folder under %TEMP%, owner-only, removed with its content
// when the run ends.
class RunFolder {
public:
    // An empty path_ means Create did not succeed, and nothing is touched. Otherwise the content
    // goes first, then the folder.
    ~RunFolder() {
        if (path_.empty()) return;
        RemoveTree(plat::BeneathRoot(path_), L"");
        (void)plat::Fs().RemoveDirectory(path_);
    }
    DWORD Create() {
        const std::wstring temp = plat::ExpandEnvironment(L"%TEMP%", true);
        DWORD rc = plat::CreateDirectoryTree(temp);
        if (rc != 0) return rc;
        // A name already taken, perhaps left by an earlier process with the same id, moves on to
        // the next number: PatchPackage-4321-0, then PatchPackage-4321-1. Any other error ends the
        // search, and after 1000 taken names the caller gets ERROR_ALREADY_EXISTS.
        for (unsigned n = 0; n < 1000; ++n) {
            const std::wstring candidate =
                plat::Format(L"%s\\PatchPackage-%u-%u", temp.c_str(), static_cast<unsigned>(::getpid()), n);
            // Made new in one step: never a folder someone else made or could write.
            rc = plat::Fs().CreateDirectory(candidate, 0700);
            if (rc == 0) {
                // Recorded only after the folder was made here, so the destructor cannot delete a
                // folder that belongs to someone else.
                path_ = candidate;
                return 0;
            }
            if (rc != ERROR_ALREADY_EXISTS) return rc;
        }
        return rc;
    }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

// The platform's package check: the embedded signature verifies to a trust
// anchor and its one certificate entry is the maker's.
int CheckSignature(const std::wstring& copy, const std::wstring& package) {
    std::wstring why;
    switch (plat::VerifyPackageSignature(copy, &why)) {
        case plat::PackageSignature::kTrusted:
            return 0;
        case plat::PackageSignature::kNotTrusted:
            WriteLog(kLogError,
                     L"The package %s is not signed, or its signature does not verify (changed or cut short): %s; "
                     L"it is not run.",
                     package.c_str(), why.c_str());
            return kExitSignature;
        // Leaves the switch for the refusal below it, so kTrusted is the one answer that lets the
        // package through.
        case plat::PackageSignature::kNotMaker:
            break;
    }
    WriteLog(kLogError, L"The package %s is not signed by the maker; it is not run.", package.c_str());
    return kExitSignature;
}

// How many times its own size a package may expand to: the setting, else
// kDefaultExpansionFactor.
uint64_t ExpansionFactor() {
    // A missing key, a missing value and a stored 0 all lead to the default. The result is
    // therefore nonzero as long as the default is, which Unpack needs because it divides by it.
    plat::RegKey key;
    DWORD factor = 0;
    if (key.Open(HKEY_LOCAL_MACHINE, kRunnerSettingsKey) != ERROR_SUCCESS ||
        plat::RegGetDword(key.get(), kExpansionFactorValue, &factor) != ERROR_SUCCESS || factor == 0)
        return kDefaultExpansionFactor;
    return factor;
}

// Finds the cabinet as a resource inside the program file and passes its offset and size to
// ExtractCabinet together with the same open file. Returns 0 or the exit code for RunPackage.
int Unpack(const std::wstring& copy, const std::wstring& package, const plat::BeneathRoot& setup) {
    std::unique_ptr<plat::IFile> file;
    std::unique_ptr<plat::PeImage> image;
    if (const DWORD rc = plat::OpenPeImage(copy, &file, &image)) {
        WriteLog(kLogError, L"The package %s is not a program file (error %u).", package.c_str(),
                 static_cast<unsigned>(rc));
        return kExitNoCabinet;
    }
    uint64_t offset = 0;
    uint32_t size = 0;
    if (const DWORD rc = image->FindResource(plat::PeResourceKey::Id(kRtRcdata),
                                             plat::PeResourceKey::Name(kCabinetResourceName), &offset, &size)) {
        WriteLog(kLogError, L"The package %s holds no payload cabinet (error %u).", package.c_str(),
                 static_cast<unsigned>(rc));
        return kExitNoCabinet;
    }
    CabinetBounds bounds;
    // The bound grows with the whole package file, not with the cabinet alone: a file of 10 MiB
    // and a factor of 5 allow 50 MiB of unpacked entries.
    const uint64_t factor = ExpansionFactor();
    // Saturates: a factor that large bounds by the free space alone.
    bounds.whole = image->FileSize() > UINT64_MAX / factor ? UINT64_MAX : image->FileSize() * factor;
    std::wstring why;
    switch (ExtractCabinet(*file, offset, size, setup, bounds, &why)) {
        case CabinetResult::kOk:
            return 0;
        case CabinetResult::kTooLarge:
            WriteLog(kLogError, L"The package %s is refused: %s; nothing of it is run.", package.c_str(), why.c_str());
            return kExitTooLarge;
        case CabinetResult::kEscapingName:
            WriteLog(kLogError, L"The package %s is refused: %s.", package.c_str(), why.c_str());
            return kExitEscapingEntry;
        // Shares its exit code with a package that has no cabinet resource; the log line tells the
        // two apart.
        case CabinetResult::kDamaged:
            WriteLog(kLogError, L"The package %s is refused: %s.", package.c_str(), why.c_str());
            return kExitNoCabinet;
        // Leaves the switch for the general message below, which blames the unpacking and not the
        // package.
        case CabinetResult::kWriteFailed:
            break;
    }
    WriteLog(kLogError, L"The package %s cannot be unpacked: %s.", package.c_str(), why.c_str());
    return kExitSetupFailed;
}

// The installed SuiteInstaller, beside this program, made an entry of the
// setup folder: a hard link (the program finds its files beside the name it
// was started by), or a copy where no link can be made.
DWORD LinkInstaller(const plat::BeneathRoot& setup) {
    const std::wstring self = plat::GetExecutablePath();
    // The program's own path is split at its last slash, which stays in:
    // "/opt/x/PatchPackageRunner" gives "/opt/x/SuiteInstaller".
    const size_t slash = self.find_last_of(L'/');
    if (slash == std::wstring::npos) return ERROR_FILE_NOT_FOUND;
    const std::string from = plat::ToUtf8(self.substr(0, slash + 1) + kInstaller);
    std::string to;
    if (const DWORD rc = plat::MapPath(setup.PathOf(kInstaller), &to)) return rc;
    // AT_SYMLINK_FOLLOW links the file itself when the installed name is a symbolic link. Clearing
    // the run folder later removes this extra name and leaves the installed file in place.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    // EXDEV means the two folders lie on different file systems, EPERM that hard links are
    // unsupported or not permitted here. These two fall back to a copy; any other error, such as a
    // name already taken, is returned.
    if (err != EXDEV && err != EPERM) return Win32FromErrno(err);
    return plat::CopyFileAtomic(plat::FromUtf8(from), setup.PathOf(kInstaller));
}

}  // namespace

int RunPackage(const std::vector<std::wstring>& args) {
    std::wstring home;
    // Set before the first WriteLog call, so that even a bad command line is logged. Without a
    // home folder the log goes to the temporary folder.
    updt::SetLogPath(updt::GetHomeFolder(&home)
                         ? home + L"Logs\\PatchPackageRunner.log"
                         : plat::ExpandEnvironment(L"%TEMP%", true) + L"\\PatchPackageRunner.log");
    WriteLog(kLogInfo, L"PatchPackageRunner begins");
    Switches switches;
    if (!ReadSwitches(args, &switches)) return kExitCommandLine;
    const std::wstring& package = switches.package;
    WriteLog(kLogInfo, L"Package %s, patch installer switches \"%s\"", package.c_str(),
             switches.installerSwitches.c_str());

    // Lives until RunPackage returns, so every later return, successful or not, also clears the
    // folder.
    RunFolder run;
    if (const DWORD rc = run.Create()) {
        WriteLog(kLogError, L"The folder to unpack the package into cannot be made (error %u).",
                 static_cast<unsigned>(rc));
        return kExitSetupFailed;
    }
    // What is checked is a copy no one else can change, and that copy is unpacked.
    const std::wstring copy = run.Path() + L"\\package.exe";
    if (const DWORD rc = plat::CopyWholeFile(package, copy, true)) {
        WriteLog(kLogError, L"The package %s cannot be read (error %u).", package.c_str(), static_cast<unsigned>(rc));
        return kExitNoPackage;
    }
    // Has to come before Unpack: the program file and its cabinet are not parsed until the
    // signature has been accepted.
    if (const int rc = CheckSignature(copy, package)) return rc;
    const std::wstring setupPath = run.Path() + L"\\setup";
    if (const DWORD rc = plat::Fs().CreateDirectory(setupPath, 0700)) {
        WriteLog(kLogError, L"The folder %s cannot be made (error %u).", setupPath.c_str(), static_cast<unsigned>(rc));
        return kExitSetupFailed;
    }
    // Everything unpacked goes below this folder, apart from package.exe, so no entry can collide
    // with the copy being read.
    const plat::BeneathRoot setup(setupPath);
    if (const int rc = Unpack(copy, package, setup)) return rc;
    (void)plat::Fs().Delete(copy);

    plat::FileInfo info;
    // Success here means the cabinet brought a file of that name. The test belongs between Unpack
    // and LinkInstaller: earlier there is nothing to find, later it would find the link just made.
    if (setup.GetInfo(kInstaller, &info) == 0) {
        WriteLog(kLogError, L"The package %s holds its own %s; only the installed one is run.", package.c_str(),
                 kInstaller);
        return kExitSetupFailed;
    }
    if (const DWORD rc = LinkInstaller(setup)) {
        WriteLog(kLogError, L"The installed %s cannot be placed in %s (error %u).", kInstaller, setupPath.c_str(),
                 static_cast<unsigned>(rc));
        return kExitSetupFailed;
    }
    plat::ProcessStart start;
    start.program = setup.PathOf(kInstaller);
    start.args = plat::SplitCommandLine(switches.installerSwitches);
    // Lets the installer open the unpacked files by relative names.
    start.currentFolder = setupPath;
    DWORD pid = 0;
    if (const DWORD rc = plat::StartProcess(start, &pid)) {
        WriteLog(kLogError, L"%s cannot be started (error %u).", kInstaller, static_cast<unsigned>(rc));
        return kExitSetupFailed;
    }
    WriteLog(kLogInfo, L"%s started in %s", kInstaller, setupPath.c_str());
    DWORD code = 0;
    // The wait also keeps the unpacked files in place: returning sooner would run ~RunFolder while
    // the installer still needs them.
    if (const DWORD rc = plat::WaitProcess(pid, &code)) {
        WriteLog(kLogError, L"The end of %s cannot be awaited (error %u).", kInstaller, static_cast<unsigned>(rc));
        return kExitSetupFailed;
    }
    WriteLog(kLogInfo, L"%s ended with %u", kInstaller, static_cast<unsigned>(code));
    // Passed on unchanged, so a nonzero result can come from the installer as well as from a step
    // above; the log shows which.
    return static_cast<int>(code);
}

}  // namespace runner
