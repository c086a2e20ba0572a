/*
 * Turns log calls into prefixed text lines and appends them to a size-limited file, with a copy
 * for the shared-memory output. CModuleLog and CDRLog format the text, then CFileOutput::WriteLine
 * does the file work: Refresh opens or rotates the file, creates its named mutex and reads the
 * level, and CheckBom, WriteBanner and WriteText run while that mutex is held. The order matters,
 * because the mutex name comes from the opened path and the banner is encoded as CheckBom decided.
 * lock_ covers the threads sharing one object, the named mutex other writers of the same file. A
 * line that cannot be written is dropped without an error to the caller.
 */
#include "ModuleLog.h"

#include <cstdarg>

#include "Helpers.h"
#include "Module.h"
#include "Process.h"
#include "RegisteredInstallPath.h"
#include "SMOutput.h"
#include "Security.h"
#include "SysFacts.h"
#include "Text.h"
#include "Time.h"

namespace {

// Longest path or mutex name accepted, leaving one place for the terminator in a 260-character
// buffer. The names passed to CFileOutput are tested with "<", so they may have at most 258.
constexpr size_t kMaxPathChars = 259;
constexpr size_t kMaxText = 1023;
constexpr DWORD kFileMutexWaitMs = 5000;
constexpr int kLastRotation = 9999;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

size_t LastSep(const std::wstring& p) { return p.find_last_of(L"\\/"); }

// The module file's name without its extension: libBlockStore.so -> BlockStore,
// BlockStore.dll -> BlockStore. Linux programs carry no extension: their name
// stands as it is. Empty when the path has no separator.
std::wstring ModuleBaseName(const std::wstring& path) {
    const size_t sep = LastSep(path);
    if (path.empty() || sep == std::wstring::npos) return std::wstring();
    std::wstring name = path.substr(sep + 1);
    if (name.size() > 3 && plat::EqualsNoCase(name.substr(name.size() - 3), L".so")) {
        name.resize(name.size() - 3);
        // A file named just "lib.so" keeps the name "lib", since removing the prefix would leave
        // nothing.
        if (name.size() > 3 && name.compare(0, 3, L"lib") == 0) name = name.substr(3);
        return name;
    }
    const size_t dot = name.rfind(L'.');
    // A dot in first place is not taken as the start of an extension, so ".tool" stays whole
    // instead of becoming empty.
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return name;
}

std::wstring Prefix(const SYSTEMTIME& st, LONG level, DWORD errorCode) {
    const std::wstring t = LogTimeText(st);
    if (errorCode)
        return plat::Format(L"[%s   %02d   %04ld   %04ld   0X%08x] ", t.c_str(), level, GetCurrentProcessId(),
                            GetCurrentThreadId(), errorCode);
    return plat::Format(L"[%s   %02d   %04ld   %04ld             ] ", t.c_str(), level, GetCurrentProcessId(),
                        GetCurrentThreadId());
}

}  // namespace

// A name that matches no loaded module falls back to the executable, so the derived log file then
// carries the executable's name.
std::wstring FindModuleFile(const std::wstring& moduleName) {
    std::wstring path;
    if (!moduleName.empty()) path = plat::FindLoadedModule(moduleName);
    if (path.empty()) path = plat::GetExecutablePath();
    return path;
}

// A variable that is set but empty counts as missing, and the registry is asked. On failure path
// keeps its former value.
DWORD ReadInstallPath(std::wstring& path) {
    std::wstring env;
    if (plat::GetEnv(L"VantorInstallPath", &env) && !env.empty()) {
        path = env;
        return ERROR_SUCCESS;
    }
    return ReadRegisteredInstallPath(path);
}

DWORD ReadRegisteredInstallPath(std::wstring& path) {
    CRegistry reg;
    LSTATUS rc = reg.Open(std::wstring(kProductRegKey) + L"\\InstallPath", HKEY_LOCAL_MACHINE, KEY_READ);
    if (rc) return static_cast<DWORD>(rc);
    std::wstring value;
    rc = reg.QueryString(L"Path", value);
    if (rc) return static_cast<DWORD>(rc);
    if (value.empty()) return ERROR_NOT_FOUND;
    path = value;
    return ERROR_SUCCESS;
}

// Two different folder names are in use: "Logs" below the install path, but "Log" beside the
// module when running in WinPE or when no install path can be read.
DWORD GetLogFolder(const std::wstring& moduleName, std::wstring& folder) {
    std::wstring install;
    if (!IsWinPE() && ReadInstallPath(install) == ERROR_SUCCESS) {
        // Both "C:\App" and "C:\App\" give "C:\App\Logs".
        if (!install.empty() && IsSep(install.back())) install.pop_back();
        folder = install + L"\\Logs";
        return ERROR_SUCCESS;
    }
    const std::wstring module = FindModuleFile(moduleName);
    if (module.empty()) return ERROR_MOD_NOT_FOUND;
    const size_t sep = LastSep(module);
    if (sep == std::wstring::npos) return ERROR_BAD_FORMAT;
    folder = module.substr(0, sep) + L"\\Log";
    return ERROR_SUCCESS;
}

// ---- CFileOutput ------------------------------------------------------------------------

CFileOutput::CFileOutput(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode, const FileLogForm& form)
    : unicode_(unicode), form_(form) {
    // A null or too long name is ignored without an error. The field then stays empty, which later
    // means the executable for the module and a derived name for the file.
    if (moduleName && std::wcslen(moduleName) < kMaxPathChars) moduleName_ = moduleName;
    if (logFilePath && std::wcslen(logFilePath) < kMaxPathChars) givenPath_ = logFilePath;
}

CFileOutput::~CFileOutput() { CloseFile(); }

// The mutex goes with the file because its name is made from that file's path. unicode_ is kept,
// so a newly created next file takes over the encoding of the one just closed.
void CFileOutput::CloseFile() {
    file_.reset();
    mutex_.reset();
    bomChecked_ = false;
}

std::wstring CFileOutput::CurrentLogFile() const { return currentPath_; }

// Unlike the constructor, this opens the file at once. Null arguments keep the earlier values. If
// opening fails, the next line tries again.
void CFileOutput::SetLogFile(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode) {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) return;
    if (moduleName && std::wcslen(moduleName) < kMaxPathChars) moduleName_ = moduleName;
    if (logFilePath && std::wcslen(logFilePath) < kMaxPathChars) givenPath_ = logFilePath;
    unicode_ = unicode;
    Refresh();
}

// CreateFileMutex needs the currentPath_ that OpenLogFile sets. After a rotation the old mutex is
// gone, so one for the new path is made here. A failure closes both, and the next line starts
// afresh.
bool CFileOutput::Refresh() {
    if (!OpenLogFile() || !CreateFileMutex()) {
        CloseFile();
        return false;
    }
    GetLogLevel();
    return true;
}

// An open file is kept while it is below 0xA00000 bytes (10 MiB). The size is tested before the
// write, so the last line may carry a file past the limit.
bool CFileOutput::OpenLogFile() {
    if (file_) {
        uint64_t size = 0;
        if (file_->GetSize(&size) == ERROR_SUCCESS && size < kLogRotateSize) return true;
        CloseFile();
    }
    // Folder.
    std::wstring folder;
    const size_t givenSep = LastSep(givenPath_);
    if (!givenPath_.empty() && givenSep != std::wstring::npos &&
        plat::IsDirectory(givenPath_.substr(0, givenSep + 1))) {
        folder = givenPath_.substr(0, givenSep);
    } else if (form_.besideExecutable) {
        // <exe folder>\..\Logs, with the ".." taken away here.
        const std::wstring exe = plat::GetExecutablePath();
        const size_t sep = LastSep(exe);
        // The last two parts are cut off: "C:\App\Bin\x.exe" gives "C:\App", hence "C:\App\Logs".
        // An executable directly in a root, such as "C:\x.exe", has no such parent and fails.
        const size_t parent = sep == std::wstring::npos || sep == 0 ? std::wstring::npos : LastSep(exe.substr(0, sep));
        if (parent == std::wstring::npos) {
            SetLastError(ERROR_BAD_FORMAT);
            return false;
        }
        folder = exe.substr(0, parent) + L"\\Logs";
    } else {
        const DWORD rc = GetLogFolder(moduleName_, folder);
        if (rc) {
            SetLastError(rc);
            return false;
        }
    }
    if (!folder.empty() && IsSep(folder.back())) folder.pop_back();
    folder += L"\\";
    // The folder holds what the engine did: only its own account may read it.
    if (plat::CreateDirectoryTree(folder.substr(0, folder.size() - 1), 0700) == ERROR_SUCCESS &&
        !form_.besideExecutable) {
        // S-1-5-19 is the well-known SID of Local Service. Testing first avoids changing the
        // access list at each opening, and the entry is inherited by the files below.
        if (!HasExplicitAccess(folder, SE_FILE_OBJECT, L"S-1-5-19", TRUE, plat::kAccessReadWriteExecuteDelete))
            GrantObjectAccess(folder, SE_FILE_OBJECT, L"Local Service", TRUSTEE_IS_NAME,
                              plat::kAccessReadWriteExecuteDelete, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
        SetFolderCompression(folder.c_str(), TRUE);
    }
    // File name.
    std::wstring path;
    if (givenPath_.empty()) {
        const std::wstring base = ModuleBaseName(FindModuleFile(moduleName_));
        if (base.empty()) return false;
        path = folder + base + L".Log";
    } else if (givenSep == std::wstring::npos) {
        // "Setup" becomes "Setup.Log" and "a.txt" becomes "a.txt.Log", while "setup.log" stays as
        // it is.
        const size_t dot = givenPath_.rfind(L'.');
        const bool hasLogExt = dot != std::wstring::npos && plat::EqualsNoCase(givenPath_.substr(dot), L".Log");
        path = folder + givenPath_ + (hasLogExt ? L"" : L".Log");
    } else {
        path = givenPath_;
    }
    if (path.size() > kMaxPathChars) return false;
    // Rotation: a full base file is never moved; lines go to the first numbered
    // file that still has room.
    uint64_t size = 0;
    // A size that cannot be read, as for a file that does not exist yet, leaves the base path in
    // use.
    if (plat::GetFileSize64(path, &size) == ERROR_SUCCESS && size >= kLogRotateSize) {
        const size_t sep = LastSep(path);
        std::wstring base = path;
        const size_t dot = base.rfind(L'.');
        // Only a dot after the last separator starts an extension, so in "C:\v1.2\trace" the
        // folder name is not cut.
        if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep)) base.resize(dot);
        // "BlockStore.Log" is followed by "BlockStore00000001.log". The search begins at 1 each
        // time and also stops at a missing number, so a deleted file's number is used again. If
        // all are full, path stays at the last number.
        for (int n = 1; n <= kLastRotation; ++n) {
            path = plat::Format(L"%s%08d.log", base.c_str(), n);
            if (plat::GetFileSize64(path, &size) != ERROR_SUCCESS || size < kLogRotateSize) break;
        }
        // Tested again because the number makes the name longer, by 8 characters when it replaces
        // ".Log".
        if (path.size() > kMaxPathChars) return false;
    }
    // Existing content must survive the opening, and read access is needed because CheckBom reads
    // the first two bytes.
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.sequential = true;
    mode.permissions = 0600;
    if (plat::Fs().Open(path, mode, &file_) != ERROR_SUCCESS) {
        file_.reset();
        return false;
    }
    // Set only after a successful opening, so after a failure CurrentLogFile still names the
    // previous file.
    currentPath_ = path;
    return true;
}

bool CFileOutput::CreateFileMutex() {
    if (mutex_) return true;
    // "C:\App\Logs\a.Log" gives "Global\C:/APP/LOGS/A.LOG". Windows reserves the backslash in
    // object names for the namespace prefix, and upper case lets spellings that differ only in
    // case share one mutex. With the 7-character prefix the path may have at most 252 characters.
    std::wstring name = form_.globalMutex ? L"Global\\" : L"";
    for (wchar_t c : currentPath_) name.push_back(c == L'\\' ? L'/' : plat::UpperChar(c));
    // A name that does not fit the system's 260-character buffer gets no mutex,
    // and without the mutex no line is written.
    if (name.size() > kMaxPathChars) return false;
    return plat::NamedMutex::Create(name, false, &mutex_) == ERROR_SUCCESS;
}

// The registry is read once per object, so a changed level takes effect only with a new object. A
// stored value of 0x80000000 or more turns negative and counts as 2.
void CFileOutput::GetLogLevel() {
    if (level_ != -1) return;
    level_ = ReadDebugLevel(moduleName_, form_.productKey);
    if (level_ < 0) level_ = 2;
}

// A missing key, a missing value and a value of another type all give 2. An empty module name asks
// for the key's default value.
LONG CFileOutput::ReadDebugLevel(const std::wstring& moduleName, const wchar_t* productKey) {
    CRegistry reg;
    if (reg.Open(std::wstring(productKey) + L"\\Debug", HKEY_LOCAL_MACHINE, KEY_READ) != ERROR_SUCCESS) return 2;
    DWORD type = 0, value = 0, size = sizeof value;
    if (reg.QueryValue(moduleName, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS || type != REG_DWORD)
        return 2;
    return static_cast<LONG>(value);
}

// REQUIRES: the file open and the named mutex held, or two writers could both take the file for
// new. For an existing log the file's own encoding wins over the one the caller asked for, so one
// file does not mix two.
void CFileOutput::CheckBom() {
    uint64_t size = 0;
    if (file_->GetSize(&size) != ERROR_SUCCESS) return;
    if (size < 3) {
        // A mark that cannot be written is followed by lines that cannot be
        // either: the log has no one to tell.
        if (unicode_) (void)plat::WriteAll(*file_, 0, "\xFF\xFE", 2);
        return;
    }
    // The first two bytes of a file never change once written: read them once per open file.
    if (bomChecked_) return;
    unsigned char bom[2] = {};
    if (plat::ReadExact(*file_, 0, bom, 2) == ERROR_SUCCESS) {
        // FF FE is the UTF-16 little-endian mark. Any other start means the file is continued in
        // UTF-8.
        unicode_ = bom[0] == 0xFF && bom[1] == 0xFE;
        bomChecked_ = true;
    }
}

// The end is looked up for each write because other processes append to the same file. The named
// mutex keeps it valid until the bytes are written.
bool CFileOutput::WriteText(const std::wstring& text) {
    uint64_t end = 0;
    if (file_->GetSize(&end) != ERROR_SUCCESS) return false;
    std::string bytes = unicode_ ? plat::ToUtf16LeBytes(text) : plat::ToUtf8(text);
    return plat::WriteAll(*file_, end, bytes.data(), bytes.size()) == ERROR_SUCCESS;
}

void CFileOutput::WriteBanner() {
    uint64_t size = 0;
    // A new UTF-16 file already holds its 2-byte mark here, so up to 2 bytes still counts as
    // empty. Once the banner is in, the size stops a second one.
    if (file_->GetSize(&size) != ERROR_SUCCESS || size > 2) return;
    const std::wstring module = FindModuleFile(moduleName_);
    if (module.empty()) return;
    const std::wstring fileName = plat::FileNamePart(module);
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring prefix = Prefix(now, level_, 0);
    DWORD ms = 0, ls = 0;
    plat::GetModuleFileVersion(module, &ms, &ls);
    plat::FileInfo fi;
    // Stays zero when the module's file information cannot be read, and the banner then shows
    // "0/0/0 0:0:0:0".
    SYSTEMTIME created{};
    if (plat::Fs().GetInfo(module, &fi) == ERROR_SUCCESS) FileTimeToSystemTime(&fi.creationTime, &created);
    const std::wstring createdText =
        plat::Format(L"%d/%d/%d %d:%d:%d:%d", created.wYear, created.wMonth, created.wDay, created.wHour,
                     created.wMinute, created.wSecond, created.wMilliseconds);
    CWinVer ver;
    plat::ProcessorInfo cpu;
    CSysInfo().GetSystemInfo(&cpu);
    const std::wstring title = plat::Format(L"=============== %s SUMMARY LOG ===============", fileName.c_str());
    std::wstring text = L"[Time    LogLvevl    PID    TID    ErrorCode] .......\r\n";
    text += prefix + title + L"\r\n";
    text += prefix + L"\r\n";
    // The build text uses only the low version word: 0x00070012 prints as "7.18".
    text += prefix +
            plat::Format(L"%s Info: Build[%s] Created Time[%s]", fileName.c_str(),
                         plat::Format(L"%d.%d", ls >> 16, ls & 0xFFFF).c_str(), createdText.c_str()) +
            L"\r\n";
    text += prefix +
            plat::Format(L"OS      Info: Version[%d.%d] Platform[%s]", ver.GetMajorVersion(), ver.GetMinorVersion(),
                         ProcessorArchitectureName(cpu.processorArchitecture)) +
            L"\r\n";
    text += prefix + plat::Format(L"Current Log Level is %d", level_) + L"\r\n";
    text += prefix + L"Log level can be controlled by below registry value:\r\n";
    text += prefix + plat::Format(L"[%s\\Debug\\%s:DWORD]", form_.productKey, moduleName_.c_str()) + L"\r\n";
    text += prefix + std::wstring(title.size(), L'=') + L"\r\n";
    WriteText(text);
}

// The level is tested after Refresh, which is what loads it. A line that is filtered out can
// therefore still create the file.
void CFileOutput::WriteLine(DWORD level, DWORD errorCode, const std::wstring& text) {
    std::lock_guard<std::mutex> g(lock_);
    if (!Refresh()) return;
    // lock_ stays held during this wait, so other threads logging through the same object wait as
    // well, up to 5 seconds for each line.
    const DWORD w = mutex_->Wait(kFileMutexWaitMs);
    if (w != WAIT_OBJECT_0) {
        // A time-out or an abandoned mutex drops the line.
        if (w == WAIT_ABANDONED) mutex_->Release();
        return;
    }
    // With level 2, lines of level 0 to 2 are written and level 3 is dropped.
    if (static_cast<LONG>(level) <= level_ && file_) {
        // The mark must come first: it belongs at offset 0, and it settles the encoding of the
        // banner and the line.
        CheckBom();
        WriteBanner();
        SYSTEMTIME now;
        GetLocalTime(&now);
        // One write per line, so that a line is never interleaved with another.
        WriteText(Prefix(now, static_cast<LONG>(level), errorCode) + text + L"\r\n");
    }
    mutex_->Release();
}

void CFileOutput::LogW(DWORD level, DWORD errorCode, const wchar_t* text) {
    if (!text) return;
    WriteLine(level, errorCode, text);
}

void CFileOutput::LogA(DWORD level, DWORD errorCode, const char* text) {
    if (!text) return;
    std::wstring w = plat::FromUtf8(text);
    // The line is still written, with its prefix and no text.
    if (w.size() > kMaxText) w.clear();  // does not fit the 1024-character buffer
    WriteLine(level, errorCode, w);
}

// ---- CModuleLog -----------------------------------------------------------------------------

CModuleLog::CModuleLog(const wchar_t* moduleName, const wchar_t* logFilePath, BOOL unicode)
    : file_(std::make_unique<CFileOutput>(moduleName, logFilePath, unicode)), shared_(std::make_unique<CSMOutput>()) {}

CModuleLog::~CModuleLog() { Close(); }

// Empty pointers are what make later log calls return at once. No lock is taken, so no other
// thread may be inside a log call.
void CModuleLog::Close() {
    file_.reset();
    shared_.reset();
}

namespace {
const char kExceptionNotice[] = "!!!!!Exception when write below log.!!!!!";
}

void CModuleLog::LogA(DWORD level, DWORD errorCode, const char* format, ...) {
    if (!file_ || !format) return;
    try {
        va_list ap;
        va_start(ap, format);
        const std::string text = plat::FormatVA(format, ap, kMaxText);
        va_end(ap);
        file_->LogA(level, errorCode, text.c_str());
        // The level is not tested here, so the shared output also receives lines that the file
        // leaves out.
        if (shared_) shared_->LogA(level, errorCode, text.c_str());
    } catch (...) {
        for (ILogOutput* out : {file_.get(), shared_.get()}) {
            if (!out) continue;
            out->LogA(level, errorCode, kExceptionNotice);
            // The format goes out as plain text, so its arguments are not touched a second time.
            out->LogA(level, errorCode, format);
        }
    }
}

namespace {

// One formatted line to one output; a format that faults writes the notice
// and the raw format instead.
void LogFormatted(ILogOutput* out, ILogOutput* mirror, DWORD level, DWORD errorCode, const wchar_t* format,
                  va_list ap) {
    try {
        // Formatted once for both outputs, since a va_list cannot be walked twice without a copy.
        // The caller keeps ownership of ap and ends it.
        const std::wstring text = plat::FormatV(format, ap, kMaxText);
        out->LogW(level, errorCode, text.c_str());
        if (mirror) mirror->LogW(level, errorCode, text.c_str());
    } catch (...) {
        const std::wstring notice = plat::FromUtf8(kExceptionNotice);
        for (ILogOutput* o : {out, mirror}) {
            // mirror is null for CDRLog and may be null after a partial set-up, so each output is
            // tested.
            if (!o) continue;
            o->LogW(level, errorCode, notice.c_str());
            o->LogW(level, errorCode, format);
        }
    }
}

}  // namespace

// For text that may contain percent signs, which Log would read as conversions. Longer text is cut
// to 1023 characters, and an exception ends the call with no notice written.
void CModuleLog::LogText(DWORD level, DWORD errorCode, const wchar_t* text) {
    if (!file_ || !text) return;
    try {
        std::wstring t(text);
        if (t.size() > kMaxText) t.resize(kMaxText);
        file_->LogW(level, errorCode, t.c_str());
        if (shared_) shared_->LogW(level, errorCode, t.c_str());
    } catch (...) {
    }
}

void CModuleLog::Log(DWORD level, DWORD errorCode, const wchar_t* format, ...) {
    if (!file_ || !format) return;
    va_list ap;
    va_start(ap, format);
    LogFormatted(file_.get(), shared_.get(), level, errorCode, format, ap);
    va_end(ap);
}

// ---- CDRLog ---------------------------------------------------------------------------------

namespace {
FileLogForm CDRLogForm() {
    FileLogForm form;
    form.productKey = kCorvaneRegKey;
    form.besideExecutable = true;
    form.globalMutex = false;
    return form;
}
}  // namespace

// The null module name makes the level come from the default value of the Debug key. The file name
// has no separator, so OpenLogFile places it in the derived folder, and its ".log" is kept.
CDRLog::CDRLog() : file_(nullptr, kCDRLogFileName, TRUE, CDRLogForm()) {}

void CDRLog::Log(DWORD level, DWORD errorCode, const wchar_t* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    // There is no mirror, so a failed format is reported in the file alone.
    LogFormatted(&file_, nullptr, level, errorCode, format, ap);
    va_end(ap);
}
