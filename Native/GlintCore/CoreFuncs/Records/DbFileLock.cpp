/*
 * Derives a named lock for one file of a folder by hashing the folder's upper-cased path into the
 * name. LockDbFile acquires that name, so processes that spell the folder in different case still
 * share one lock.
 */
#include "Records/DbFileLock.h"

#include "Files.h"
#include "Text.h"

namespace records {

std::wstring DbFileLockName(const std::wstring& folder, const std::wstring& fileName) {
    // Trailing separators are dropped before mapping, but a path of one separator stays.
    std::wstring key = folder;
    while (key.size() > 1 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
    std::string host;
    // A path the layer cannot map still gets a lock of its own text.
    const std::string text = plat::MapPathLexical(key, &host) == ERROR_SUCCESS ? host : plat::ToUtf8(key);
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : plat::ToUtf8(plat::ToUpper(plat::FromUtf8(text)))) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return plat::Format(L"Global\\NoxDbFile-%s-%016I64x", plat::ToUpper(fileName).c_str(), static_cast<uint64_t>(h));
}

DWORD LockDbFile(ScopedNamedLock& lock, const std::wstring& folder, const std::wstring& fileName) {
    return lock.Acquire(DbFileLockName(folder, fileName));
}

}  // namespace records
