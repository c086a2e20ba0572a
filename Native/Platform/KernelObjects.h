// Named kernel objects with their Windows meaning across processes: mutexes,
// events, semaphores and file mappings (named shared memory).
//
// Names: "Global\X", "Local\X" or "X" (= Local). Names are case-sensitive, as
// on Windows. An empty name makes an unnamed object, private to the process
// (and to children that inherit it through fork).
//
// Lifetime: a named object exists while some handle to it is open, in any
// process. When the last handle closes (or the last holder dies) the object is
// gone, and the next Create makes a new one.
//
// Mutexes belong to the thread that acquired them and may be acquired again
// by it (a count). When the owning thread or its process ends without
// releasing, the next waiter acquires the mutex and is told WAIT_ABANDONED.
//
// The objects live as files in <data root>/objects (owner-only), mapped into
// each process that opens them.
#pragma once

#include <memory>
#include <string>

#include "Errors.h"
#include "Handle.h"
#include "WinTypes.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

namespace plat {

class KernelObject;  // the shared part of every object (implementation detail)

class NamedMutex {
public:
    // Creates the mutex or opens it when it exists (*alreadyExisted then true
    // and initialOwner is ignored). ERROR_INVALID_HANDLE when the name belongs
    // to an object of another kind.
    static DWORD Create(const std::wstring& name, bool initialOwner, std::unique_ptr<NamedMutex>* out,
                        bool* alreadyExisted = nullptr);
    // Opens an existing mutex; ERROR_FILE_NOT_FOUND when none exists.
    static DWORD Open(const std::wstring& name, std::unique_ptr<NamedMutex>* out);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // WAIT_OBJECT_0, WAIT_ABANDONED (acquired; the previous owner died holding it),
    // WAIT_TIMEOUT or WAIT_FAILED. timeoutMs INFINITE waits for ever.
    DWORD Wait(DWORD timeoutMs);
    // ReleaseMutex: false with ERROR_NOT_OWNER when the calling thread does not own it.
    bool Release();

private:
    explicit NamedMutex(std::unique_ptr<KernelObject> obj);
    std::unique_ptr<KernelObject> obj_;
};

class NamedEvent {
public:
    static DWORD Create(const std::wstring& name, bool manualReset, bool initialState, std::unique_ptr<NamedEvent>* out,
                        bool* alreadyExisted = nullptr);
    static DWORD Open(const std::wstring& name, std::unique_ptr<NamedEvent>* out);
    // True when an event of that name exists now (OpenEvent succeeds).
    static bool Exists(const std::wstring& name);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    bool Set();
    bool Reset();
    // An auto-reset event releases one waiter and resets; a manual-reset event
    // releases every waiter and stays set.
    DWORD Wait(DWORD timeoutMs);

private:
    explicit NamedEvent(std::unique_ptr<KernelObject> obj);
    std::unique_ptr<KernelObject> obj_;
};

class NamedSemaphore {
public:
    static DWORD Create(const std::wstring& name, LONG initialCount, LONG maximumCount,
                        std::unique_ptr<NamedSemaphore>* out, bool* alreadyExisted = nullptr);
    static DWORD Open(const std::wstring& name, std::unique_ptr<NamedSemaphore>* out);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Adds count; false with ERROR_TOO_MANY_POSTS when the maximum would be passed.
    bool Release(LONG count, LONG* previousCount = nullptr);
    DWORD Wait(DWORD timeoutMs);

private:
    explicit NamedSemaphore(std::unique_ptr<KernelObject> obj);
    std::unique_ptr<KernelObject> obj_;
};

// A mapped view of a file mapping; unmapped when destroyed.
class MappedView {
public:
    MappedView() = default;
    MappedView(void* base, size_t mapLen, size_t offsetInMap, size_t len)
        : base_(base), mapLen_(mapLen), data_(static_cast<char*>(base) + offsetInMap), len_(len) {}
    ~MappedView();
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    MappedView(MappedView&& o) noexcept;
    MappedView& operator=(MappedView&& o) noexcept;

    void* data() const { return data_; }
    size_t size() const { return len_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void* base_ = nullptr;
    size_t mapLen_ = 0;
    void* data_ = nullptr;
    size_t len_ = 0;
};

// Shared memory backed by the paging file (CreateFileMapping with no file).
class FileMapping {
public:
    // Creates a zero-filled mapping of size bytes, or opens the existing one
    // (*alreadyExisted true; its size stays as it was created).
    static DWORD Create(const std::wstring& name, uint64_t size, std::unique_ptr<FileMapping>* out,
                        bool* alreadyExisted = nullptr);
    static DWORD Open(const std::wstring& name, std::unique_ptr<FileMapping>* out);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    uint64_t Size() const;
    // MapViewOfFile: len 0 maps from offset to the end.
    DWORD Map(uint64_t offset, size_t len, MappedView* view);

private:
    explicit FileMapping(std::unique_ptr<KernelObject> obj);
    std::unique_ptr<KernelObject> obj_;
};

// A file mapping as a generic handle (CreateFileMappingW's form), for callers
// that hand a mapping across a flat export: the mapping lives until its last
// handle is closed with CloseHandle.
DWORD CreateFileMappingHandle(const std::wstring& name, uint64_t size, HANDLE* out);
// The mapping behind such a handle, or null for any other handle.
std::shared_ptr<FileMapping> FileMappingOfHandle(HANDLE handle);

// The host file that holds a named object ("" for an unnamed one); tests use it
// to check that an object is gone or owner-only.
std::string KernelObjectHostPath(const std::wstring& name);

}  // namespace plat
