/*
 * Recognises and numbers history files by name, makes names for temporary files, and reads or sets
 * the last-write time that serves as record time. The functions share no state but a counter for
 * temporary names, and none takes a lock.
 */
#include "Records/HistoryFiles.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "Process.h"
#include "Text.h"

namespace records {

const wchar_t* const kHistoryLockName = L"Global\\NoxBackupHistoryLock";
const wchar_t* const kJobConfigLockName = L"Global\\NoxBackupJobCfgLock";

namespace {

constexpr wchar_t kPrefix[] = L"BackupInfo";
// Each length must be changed together with its literal.
constexpr size_t kPrefixLen = 10;
constexpr wchar_t kSuffix[] = L".xml";
constexpr size_t kSuffixLen = 4;
constexpr wchar_t kTempPrefix[] = L"~HistoryTmp.";
constexpr size_t kTempPrefixLen = 12;

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix, size_t len) {
    return text.size() >= len && plat::EqualsNoCase(std::wstring_view(text).substr(0, len), prefix);
}

}  // namespace

bool IsBackupHistoryFileName(const std::wstring& name) {
    // Ensures that prefix and suffix cannot overlap and that the subtraction below cannot wrap.
    if (name.size() < kPrefixLen + kSuffixLen) return false;
    return StartsWithNoCase(name, kPrefix, kPrefixLen) &&
           plat::EqualsNoCase(std::wstring_view(name).substr(name.size() - kSuffixLen), kSuffix);
}

int64_t RecordNumberOf(const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    // "BackupInfo12.xml" has its last dot at 12, giving "12"; "BackupInfo.xml" has it at 10,
    // giving an empty text and so number 1.
    const size_t end = (dot == std::wstring::npos || dot < kPrefixLen) ? name.size() : dot;
    const std::wstring text = name.size() > kPrefixLen ? name.substr(kPrefixLen, end - kPrefixLen) : std::wstring();
    if (text.empty()) return 1;
    size_t i = 0;
    bool negative = false;
    if (text[i] == L'-' || text[i] == L'+') negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Holding the value here on each digit also keeps the 64-bit multiplication from
        // overflowing.
        if (value > INT_MAX) value = INT_MAX;
    }
    return negative ? -value : value;
}

std::wstring NewTempPathIn(const std::wstring& folderWithSlash) {
    // The process id separates processes and the atomic counter separates calls and threads within
    // one. The folder must already end in a separator.
    static std::atomic<unsigned> counter{0};
    return folderWithSlash + plat::Format(L"%s%lu.%u.tmp", kTempPrefix, GetCurrentProcessId(), ++counter);
}

bool IsHistoryTempFileName(const std::wstring& name) { return StartsWithNoCase(name, kTempPrefix, kTempPrefixLen); }

uint64_t RecordTimeOf(const plat::FileInfo& info) { return plat::FileTimeToU64(info.lastWriteTime); }

DWORD GetRecordTime(const std::wstring& path, uint64_t* ticks) {
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(path, &info);
    if (rc) return rc;
    *ticks = RecordTimeOf(info);
    return ERROR_SUCCESS;
}

DWORD SetRecordTimes(const std::wstring& path, const FILETIME& lastAccess, const FILETIME& recordTime) {
    const bool access = plat::FileTimeToU64(lastAccess) != 0;
    const bool record = plat::FileTimeToU64(recordTime) != 0;
    // With both times zero the file is not touched, nor is its existence checked.
    if (!access && !record) return ERROR_SUCCESS;
    return plat::Fs().SetTimes(path, access ? &lastAccess : nullptr, record ? &recordTime : nullptr);
}

}  // namespace records
