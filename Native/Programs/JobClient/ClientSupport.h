// What JobClient's commands share: the installation folder it runs the jobs
// from, the progress bar of a job, argument parsing and the texts of result
// codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace jobclient {

// Exit codes of every command.
constexpr int kExitDone = 0;        // the job or request finished
constexpr int kExitFailed = 1;      // it failed, was canceled or crashed
constexpr int kExitUsage = 2;       // bad arguments: nothing was changed
constexpr int kExitNotStarted = 3;  // the job could not be started
constexpr int kExitNoSuchJob = 4;   // watch or cancel of a job id that no running job has

// The installation folder (without a final separator): the registered one,
// else <data root>/Installation, made and registered. Either way it is laid
// out as the engine's programs expect it: BIN with the cloud plug-ins of this
// program's folder, Configuration, Logs, and the archive store's own key
// naming it when that key names no folder yet. Empty (and a message on
// standard error) when it cannot be made.
std::wstring PrepareInstallation();
// The folder of this program and of the engine's libraries beside it.
std::wstring ProgramFolder();
// Removes what a job of this id left in the installation once it ended: its
// encrypted job script and the archive jobs' lists.
void RemoveJobLeftovers(const std::wstring& install, DWORD id);

// One line of a progress bar like the backup's: 30 marks, the share, the
// amounts in MiB (or as counts when unit is not null) and the rate, and the
// phase. On a terminal the line is rewritten in place; otherwise a line is
// printed at most every two seconds and at the end.
class ProgressBar {
public:
    explicit ProgressBar(const char* unit = nullptr);
    void Show(uint64_t done, uint64_t total, double seconds, const char* phase, bool ended);
    // Ends a line left open on a terminal.
    void Close();

private:
    const char* unit_;
    bool tty_;
    bool open_ = false;
    double lastLine_ = -10;
};

// A decimal number of at most 32 bits.
bool ParseU32(const std::string& text, uint32_t* value);
// An absolute host path in the engine's form (a POSIX path stays one).
std::wstring Absolute(const std::string& path);
// A fixed wide text field: its text up to the terminator, and a copy into it
// (cut to chars - 1 characters, zero-filled).
std::wstring FieldText(const wchar_t* field, size_t chars);
void SetField(wchar_t* field, size_t chars, const std::wstring& text);
// "code N (0xN): text" with the engine's message text of the code when it has one.
std::string CodeText(DWORD code);

// The command's options: --name VALUE pairs and bare flags, and the
// positional words, in order. Unknown options make Parse fail with a message.
struct Options {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;
    // valueNames and flagNames: the options the command knows.
    bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& valueNames,
               const std::vector<std::string>& flagNames, const char* command);
    std::string Value(const std::string& name) const;
    bool Flag(const std::string& name) const;
};

// The numbers of the destination's intact sessions (finished, not being
// merged), lowest first; empty when it has none or cannot be read.
std::vector<uint32_t> IntactSessions(const std::wstring& root);
// The numbers of the destination's session folders (VStore\S<10 digits>),
// finished or not, lowest first.
std::vector<uint32_t> HeldSessions(const std::wstring& root);
// kExitDone when dest holds session (among its intact sessions when intact is
// true); otherwise says on standard error, for command, that it does not and
// which sessions it holds, and returns kExitFailed.
int CheckSession(const char* command, const std::string& dest, uint32_t session, bool intact);

// Whether progress bars are shown (--quiet, taken by every command, turns them off).
void SetQuiet(bool quiet);

// When session of the destination is encrypted, says on standard error where
// a mount or conversion takes its password from (after such a failure).
void ExplainEncryptedSession(const std::string& dest, uint32_t session);

// Each command: its arguments after the verb; an exit code above.
int MountCommand(const std::vector<std::string>& args);
int DismountCommand(const std::vector<std::string>& args);
int MountsCommand(const std::vector<std::string>& args);
int BrowseCommand(const std::vector<std::string>& args);
int ConvertCommand(const std::vector<std::string>& args);
int ArchiveCommand(const std::vector<std::string>& args);
int ArchiveRestoreCommand(const std::vector<std::string>& args);
int AccountCommand(const std::vector<std::string>& args);

}  // namespace jobclient
