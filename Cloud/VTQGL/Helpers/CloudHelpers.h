// Small operations every component of CloudGate uses: the recursive lock and
// its scope guard, number and string conversions, file tests, splitting a
// string and the library's module folder.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A recursive lock: the owning thread may take it again. Create allocates the
// lock (the constructor does it), Destroy frees it.
class CLockObject {
public:
    CLockObject() { Create(); }
    ~CLockObject() = default;
    CLockObject(const CLockObject&) = delete;
    CLockObject& operator=(const CLockObject&) = delete;

    void Create() { m_section = std::make_unique<std::recursive_mutex>(); }
    void Destroy() { m_section.reset(); }
    std::recursive_mutex* Section() const { return m_section.get(); }

private:
    std::unique_ptr<std::recursive_mutex> m_section;
};

// Holds a CLockObject from construction until Unlock or the end of its scope;
// waits without limit.
class CScopedLock {
public:
    explicit CScopedLock(CLockObject& lock) : m_section(lock.Section()) {
        if (m_section) m_section->lock();
    }
    ~CScopedLock() { Unlock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;
    void Unlock() {
        if (m_section) m_section->unlock();
        m_section = nullptr;
    }

private:
    std::recursive_mutex* m_section;
};

std::wstring ToWString(const std::wstring& text);
std::wstring IntToWString(int32_t value);
std::wstring UIntToWString(uint32_t value);
// Decimal text without grouping; used to build log lines.
std::wstring UInt64ToWString(uint64_t value);
std::wstring Int64ToWString(int64_t value);
// A copy of NUL-terminated text; null gives an empty string.
std::wstring WCharsToWString(const wchar_t* text);

// True when a folder search finds anything for the path: a file, a folder or,
// for a pattern with wildcards, a match. A path ending in a separator is false.
bool FileExists(const std::wstring& path);

// Deletes a local file that only caches what the cloud holds (a record file,
// a directory's local copy, an upload queue). One that cannot be deleted is
// stale, and the next load or sync replaces or reads it again, so a failed
// delete fails nothing.
void DiscardCacheFile(const std::wstring& path);

// Appends the pieces of text between separators to the list (not cleared
// first): "a,,b," gives "a", "", "b", ""; an empty text gives one empty piece.
void SplitString(const std::wstring& text, wchar_t separator, std::list<std::wstring>& pieces);
void SplitString(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& pieces);

// The folder of the loaded CloudGate library, or the temporary folder when the
// library is loaded under another name; no trailing separator.
std::wstring GetModuleFolder();
