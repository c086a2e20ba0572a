// The file-share plug-in's object classes: one per open handle or per delete.
//   CReadObject   an object opened for reading (OpenObject .. CloseObject)
//   CWriteObject  an object being written (CreateObject .. CloseObject)
//   CDeleteObject one deletion
//
// A write never changes the object in place: CWriteObject writes a temporary
// file beside the object file and renames it over the object at Close, after
// flushing it, so that a failed, abandoned or killed write leaves the old
// object (or none) and readers see the old or the new object whole.
//
// Data chunks under new names need not reach the disk one by one: nothing
// that was committed names them yet. Their flush waits in CPendingFlushes
// until the next commit of any other object (the metadata that will name
// them, a replaced object) or the plug-in's end, which flushes them first.
//
// REQUIRES: one thread uses an object at a time; nothing here locks but
// CPendingFlushes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BeneathRoot.h"
#include "Files.h"

// An object's name as the share finds its file: with '/' read as a backslash,
// and ordered without regard to case, so that two spellings of one name are one key.
std::wstring ObjectNameKey(const std::wstring& name);
struct ObjectNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Object files committed without their flush, flushed together on demand.
// Each is reopened beneath its root, as every other name of the share is:
// a link swapped in for a folder since the commit leads the flush nowhere.
//
// While staging is on, the write of any other object (a replacement above
// all) is staged: its bytes stay in their temporary file, held open, and the
// object keeps its old content (or stays missing) on the disk until the next
// flush, while the plug-in reads the staged file in its place. A delete waits
// the same way. The flush makes every waiting file durable in one round, then
// puts the staged files in place in the order they were staged, flushes their
// folders and only then runs the deletes that waited: a power cut before it
// has ended leaves each object old or new, and never deletes an object that
// what is on the disk still names.
class CPendingFlushes {
public:
    CPendingFlushes() = default;
    ~CPendingFlushes();
    CPendingFlushes(const CPendingFlushes&) = delete;
    CPendingFlushes& operator=(const CPendingFlushes&) = delete;
    // Renames temp onto name below root, replacing the object. The file it
    // replaces is held open across the rename and closed late (LateClose.h):
    // its last close frees its blocks, which on a file system that discards
    // freed blocks waits for the disk, so the rename does not. absent: the
    // caller just found no object of that name (nothing to hold open).
    DWORD ReplaceByRename(const plat::BeneathRoot& root, const std::wstring& temp, const std::wstring& name,
                          bool absent = false);

    // name: the object file below root.
    void Add(const plat::BeneathRoot& root, const std::wstring& name);
    // Flushes every pending object file and their folders at once, then puts
    // the staged objects in place: 0 or the first failure's error (files
    // deleted since are no failure). A failed flush keeps what it could not
    // make durable for the next one. alongside, an open file, is flushed
    // together with the pending files. Flushes run one at a time: one that
    // answers has seen every write closed before it was called.
    DWORD Flush(plat::IFile* alongside = nullptr);

    void SetStaging(bool on) { m_staging = on; }
    bool Staging() const { return m_staging; }
    // A closed write of name whose bytes are in temp (below root), file its open handle.
    void Stage(const plat::BeneathRoot& root, const std::wstring& name, const std::wstring& temp,
               std::unique_ptr<plat::IFile> file);
    // A delete of name that runs after the next flush; what is staged for it is dropped.
    void StageDelete(const plat::BeneathRoot& root, const std::wstring& name);
    // What a read of name finds while something waits for it: true when an
    // entry exists, *temp the staged file (empty: the object waits for its delete).
    bool Lookup(const std::wstring& name, std::wstring* temp) const;
    // Drops what waits for name (its staged file is removed).
    void Forget(const std::wstring& name);
    // The staged names in one folder below the root (the folder's own form
    // of the name, as staged): true for a staged write, false for a delete.
    std::vector<std::pair<std::wstring, bool>> StagedIn(const std::wstring& folder) const;

private:
    struct Entry {
        plat::BeneathRoot root;
        std::wstring name;
    };
    struct Staged {
        plat::BeneathRoot root{L""};
        std::wstring name;
        std::wstring temp;                  // empty: a delete
        std::shared_ptr<plat::IFile> file;  // shared with a flush in progress
        uint64_t order = 0;
        bool placing = false;  // its temp is being renamed in place by the flush
    };
    using StagedMap = std::map<std::wstring, Staged, ObjectNameLess>;
    // Puts back the pending files a failed flush took.
    void PutBack(const std::vector<Entry>& files);

    mutable std::mutex m_lock;
    std::mutex m_flushLock;  // held by the flush in progress
    std::vector<Entry> m_entries;
    StagedMap m_staged;
    // Names whose staged file the flush renames in place now, outside m_lock;
    // m_placed is told when one is done.
    std::set<std::wstring, ObjectNameLess> m_placing;
    mutable std::condition_variable m_placed;
    uint64_t m_order = 0;
    std::atomic<bool> m_staging{false};
};

class CFileSystemObject {
public:
    explicit CFileSystemObject(const std::wstring& rootPath);
    virtual ~CFileSystemObject() = default;
    CFileSystemObject(const CFileSystemObject&) = delete;
    CFileSystemObject& operator=(const CFileSystemObject&) = delete;

    virtual void SetName(const std::wstring& name) { m_objectName = name; }
    virtual int Reserved(const std::wstring& name) { return 0; }
    virtual int Create(const std::wstring& name, std::wstring* handle) { return 23; }
    virtual int Write(const void* data, uint64_t length) { return 23; }
    // 0, or the code of a write that could not be committed.
    virtual int Close() { return 0; }
    virtual int Open(const std::wstring& name, std::wstring* handle) { return 23; }
    // *length: the bytes wanted on entry, the bytes read on return.
    virtual int Read(void* buffer, uint64_t offset, uint64_t* length) { return 23; }
    virtual int Delete(const std::wstring& name) { return 0; }

    const std::wstring& ObjectName() const { return m_objectName; }

protected:
    // The object file of the current name; 35 for a name that leaves the root.
    int ObjectPath(std::wstring* path) const;
    // The root, through which every name below it is reached.
    plat::BeneathRoot Beneath() const;

    std::wstring m_rootFolder;  // the root with a trailing backslash
    std::wstring m_objectName;
    std::unique_ptr<plat::IFile> m_file;
};

class CReadObject : public CFileSystemObject {
public:
    using CFileSystemObject::CFileSystemObject;
    ~CReadObject() override;
    int Open(const std::wstring& name, std::wstring* handle) override;
    int Read(void* buffer, uint64_t offset, uint64_t* length) override;
    int Close() override;
    // Reads the file temp (below the root) in place of the object's file: its staged content.
    void RedirectTo(const std::wstring& temp) { m_fileName = temp; }

private:
    bool m_closed = false;
    std::wstring m_fileName;  // empty: the object's own file
};

class CWriteObject : public CFileSystemObject {
public:
    // pending: where a data chunk's flush may wait (null: every commit flushes
    // at once); deferrable: the object is a data chunk.
    CWriteObject(const std::wstring& rootPath, std::shared_ptr<CPendingFlushes> pending, bool deferrable)
        : CFileSystemObject(rootPath), m_pending(std::move(pending)), m_deferrable(deferrable) {}
    // An object never closed is discarded: its temporary file is removed.
    ~CWriteObject() override;
    int Create(const std::wstring& name, std::wstring* handle) override;
    // Appends at the current end.
    int Write(const void* data, uint64_t length) override;
    // Commits the written bytes as the object (unless a write failed).
    int Close() override;

private:
    // quiet: a failure is not logged (the caller tries again the full way).
    int CreateNTFSObject(const std::wstring& name, bool quiet = false);
    void Discard();

    bool m_closed = false;
    bool m_failed = false;
    std::wstring m_filePath;  // the object file
    std::wstring m_tempPath;  // where the bytes go until Close
    std::wstring m_tempName;  // the same, below the root
    uint64_t m_written = 0;
    std::shared_ptr<CPendingFlushes> m_pending;
    bool m_deferrable = false;
};

class CDeleteObject : public CFileSystemObject {
public:
    using CFileSystemObject::CFileSystemObject;
    // 0 also for a missing object; a ".dir" marker takes its empty folder along.
    int Delete(const std::wstring& name) override;
};

// Names the temporary files of writes carry: never a ".dir" marker, never an
// object name the host makes.
bool IsWriteTemporaryName(const std::wstring& leaf);
