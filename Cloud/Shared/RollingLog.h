// The rolling log of CloudGate and of each provider plug-in.
//
// One writer serves every deliverable; each builds its own process-wide
// instance with its own settings (file stem, mutex name, folder, level,
// number of older files, file kept open or not). This source is compiled into
// each deliverable, so each has its own instance.
//
// Files: <folder>\<stem>0.log is the current file, <stem>1.log the newest
// older one, up to <stem><highestFile>.log. Content: UTF-16LE, no byte-order
// mark; every line starts with CR LF and the stamp
//   "%04d-%02d-%02d %02d:%02d:%02d.%03d  [% 8x] [% 8x]"
// (local time, process id, thread id), then " :" and the text, or, in the
// thread-tag form, "  TID:" <thread id in decimal> ":" and the text.
//
// When a line brings the current file to rotateSize bytes or more, the files
// are shifted: the highest number is deleted, every lower one moved up by one,
// and a new empty current file is started.
//
// THREAD SAFETY: any thread of any process may write. A named mutex
// serialises writers and rotations of every process that uses the same name,
// so lines never interleave and a rotation never races a write. Logging never
// fails its caller: a line that cannot be written is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"
#include "KernelObjects.h"

struct RollingLogSettings {
    std::wstring folder;     // the log folder (its creation is the deliverable's)
    std::wstring stem;       // "GLLog", "NTFSPluginLog", ...
    std::wstring mutexName;  // created without a global prefix
    int level = 0;           // lines gated above this level are dropped; negative counts as 0
    int highestFile = 10;    // older files run from 1 to this number
    bool keepOpen = false;   // the current file stays open between lines
    bool threadTag = false;  // the "  TID:<decimal>:" form of the line
    uint64_t rotateSize = 10485760;
};

class CRollingLog {
public:
    explicit CRollingLog(const RollingLogSettings& settings);
    ~CRollingLog();
    CRollingLog(const CRollingLog&) = delete;
    CRollingLog& operator=(const CRollingLog&) = delete;

    void LogAlways(const std::wstring& text) { WriteLine(text); }
    void LogLevel2(const std::wstring& text) {
        if (Level() > 1) WriteLine(text);
    }
    void LogLevel3(const std::wstring& text) {
        if (Level() > 2) WriteLine(text);
    }
    void LogAtLevel(int n, const std::wstring& text) {
        if (Level() >= n) WriteLine(text);
    }
    // The level becomes n when n is higher; it never goes down.
    void RaiseLevel(int n);
    int Level() const { return m_level.load(std::memory_order_relaxed); }

    // Reference counting for deliverables whose log ends with its last user.
    // Release answers the count left.
    void AddRef() { m_references.fetch_add(1); }
    int Release() { return m_references.fetch_sub(1) - 1; }

    // Stamps and writes one line, then rotates when the file is full.
    void WriteLine(const std::wstring& text);

    const std::wstring& Folder() const { return m_settings.folder; }
    const std::wstring& FilePath() const { return m_filePath; }
    // <folder>\<stem><n>.log
    std::wstring NumberedFilePath(int n) const;

    // The stamp of a line written now by the calling thread.
    static std::wstring MakeLogTimestamp();

private:
    // REQUIRES: the mutex is held.
    bool OpenCurrentFile();
    void Rotate();

    RollingLogSettings m_settings;
    std::wstring m_filePath;
    std::unique_ptr<plat::NamedMutex> m_mutex;
    std::unique_ptr<plat::IFile> m_file;  // keepOpen: the current file
    uint64_t m_fileId = 0;                // keepOpen: the inode the current file had when opened
    uint64_t m_size = 0;
    std::atomic<int> m_level{0};
    std::atomic<int> m_references{1};
};

// Creates or opens the named mutex (plain name, everyone may use it).
std::unique_ptr<plat::NamedMutex> CreateLogMutex(bool owned, const std::wstring& name);
