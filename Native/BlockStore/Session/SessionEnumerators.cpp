/*
 * Builds the lists of session and disk numbers that callers page through. Everything is read up
 * front, sessions from the .IDX names in the destinations' Index folders and disks from the VHD
 * sections of a session's map, so the result is a snapshot that later changes on disk do not
 * alter. Numbers keep the order in which they were found, unsorted and with duplicates. A failed
 * lookup still gives an enumerator, an empty one, and the disk kind keeps the reason for
 * GetErrorDesc.
 */
#include "Session/SessionEnumerators.h"

#include <new>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Store/DescFile.h"
#include "Helpers/SessionLayout.h"
#include "Text.h"

// Reads at most ten digits after the prefix and ignores what follows: S0000000012.IDX with prefix
// S gives 12, and an eleventh digit would be dropped. Ten digits fit in 64 bits, so the sum cannot
// overflow before the 32-bit check, which refuses 4294967296. The prefix match is case-sensitive,
// so callers fold the name first. On false, number is untouched.
bool ScanNumber(const std::wstring& text, const std::wstring& prefix, DWORD* number) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    ULONGLONG value = 0;
    size_t digits = 0;
    for (size_t i = prefix.size(); i < text.size() && digits < 10 && text[i] >= L'0' && text[i] <= L'9'; ++i, ++digits)
        value = value * 10 + static_cast<ULONGLONG>(text[i] - L'0');
    if (digits == 0 || value > 0xFFFFFFFFull) return false;
    *number = static_cast<DWORD>(value);
    return true;
}

namespace {

template <typename Interface>
class CNumberEnumerator final : public Interface {
public:
    explicit CNumberEnumerator(bool describesErrors) : m_describesErrors(describesErrors) {}
    IBlockStoreErrorDesc* GetErrorDesc() override {
        return m_describesErrors ? CBlockStoreErrorDesc::New(m_ulLastError) : nullptr;
    }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL GetCount(DWORD* count) override {
        if (!count) return FALSE;
        *count = static_cast<DWORD>(m_numbers.size());
        return TRUE;
    }
    BOOL Reset() override {
        m_cursor = 0;
        return TRUE;
    }
    // The count in fetched is added to, not set, so the caller must zero it first. With five
    // numbers left, calls for three give three, then two, both TRUE, and the next call returns
    // FALSE.
    BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) override {
        if (m_cursor >= m_numbers.size() || (count && !numbers)) return FALSE;
        for (DWORD i = 0; i < count && m_cursor < m_numbers.size(); ++i) {
            numbers[i] = m_numbers[m_cursor++];
            if (fetched) ++*fetched;
        }
        return TRUE;
    }

    std::vector<DWORD> m_numbers;
    size_t m_cursor = 0;
    DWORD m_ulLastError = 0;

private:
    ~CNumberEnumerator() override = default;
    bool m_describesErrors;
};

using CQxSessionEnumerator = CNumberEnumerator<IQxSessionEnumerator>;
using CQxDiskEnumerator = CNumberEnumerator<IQxDiskEnumerator>;

}  // namespace

IQxSessionEnumerator* NewSessionEnumerator(const std::wstring& root) {
    auto* e = new (std::nothrow) CQxSessionEnumerator(false);
    if (!e) return nullptr;
    std::vector<std::wstring> folders;
    if (root.empty() || BLIHelper::GetAllBackupDestinations(root, folders) != 0) return e;
    for (const std::wstring& folder : folders) {
        // An empty entry ends the walk; folders after it are not looked at.
        if (folder.empty()) break;
        std::vector<plat::DirEntry> entries;
        if (plat::Fs().List(WithTrailingBackslash(folder) + L"Index", &entries) != 0) continue;
        for (const plat::DirEntry& entry : entries) {
            const std::wstring name = plat::ToUpper(entry.name);
            // The length test comes before the compare because size() - 4 would wrap for a shorter
            // name and compare would throw.
            if ((entry.info.attributes & FILE_ATTRIBUTE_DIRECTORY) || name.size() < 4 ||
                name.compare(name.size() - 4, 4, L".IDX") != 0)
                continue;
            DWORD number = 0;
            // An .IDX name without a usable number still takes a place in the list, as 0.
            if (!ScanNumber(name, L"S", &number)) number = 0;
            e->m_numbers.push_back(number);
        }
    }
    return e;
}

IQxDiskEnumerator* NewDiskEnumerator(const std::wstring& root, DWORD session) {
    auto* e = new (std::nothrow) CQxDiskEnumerator(true);
    if (!e) return nullptr;
    if (root.empty() || session == 0) {
        e->m_ulLastError = ERROR_INVALID_PARAMETER;
        return e;
    }
    std::wstring relative;
    BLIHelper::GetSessionRelativePath(root, session, relative);
    std::wstring folder = WithTrailingBackslash(root, true) + relative;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    if (!plat::PathExists(folder)) {
        // A session absent from its usual place is looked for under ToPurge before it counts as
        // not found.
        folder = WithTrailingBackslash(root, true) + L"ToPurge\\" + SessionName(session);
        if (!plat::PathExists(folder)) {
            e->m_ulLastError = ERROR_PATH_NOT_FOUND;
            return e;
        }
    }
    CDescFile map;
    if (!map.Open2(folder)) {
        e->m_ulLastError = map.GetLastErrorCode();
        CLogStream(__FUNCTION__, __LINE__, e->m_ulLastError, kLogError)
            << "Open sessionmap file failed on " << folder << ", Error code:" << e->m_ulLastError;
        return e;
    }
    DESC_SECTION section{};
    while (map.GetNextSection(&section)) {
        if (section.dwSectionType != DESC_SECTION_VHD) continue;
        const std::wstring name = plat::FromUtf8(std::string(section.szFileName));
        const std::wstring path = folder + L"\\" + name;
        if (!plat::PathExists(path)) {
            CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, kLogError) << path << " does not exist.";
            continue;
        }
        DWORD disk = 0;
        if (!ScanNumber(plat::ToLower(name), L"disk", &disk)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Falied to retrieve disk signature from " << path;
            continue;
        }
        // Number 0 is left out: disk0000000000 scans correctly but is not listed.
        if (disk != 0) e->m_numbers.push_back(disk);
    }
    return e;
}

// TRUE says only that an object was made; it may hold no numbers. The caller ends it with Release.
BOOL CreateSessionEnumerator(const std::wstring& root, IQxSessionEnumerator** enumerator) {
    if (!enumerator) return FALSE;
    *enumerator = NewSessionEnumerator(root);
    return *enumerator != nullptr;
}
