// A file system and a file that hand every call on to another one. Test
// fakes that watch or break a few operations derive from these and override
// only those, so each fake shows just what it changes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Files.h"

namespace nox_test {

// Passes each file call to the file it owns and returns that file's result code unchanged, so a
// derived fake that overrides one method leaves the rest behaving as the wrapped file does. The
// file system class below does the same for path calls, but it borrows its target instead of
// owning it. The two are not linked: a fake that wants to act on file calls must join them itself
// in Open.
class ForwardingFile : public plat::IFile {
public:
    // Takes ownership; inner must not be null, since the methods dereference it unchecked.
    explicit ForwardingFile(std::unique_ptr<plat::IFile> inner) : inner_(std::move(inner)) {}

    DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
        return inner_->ReadAt(offset, buffer, len, done);
    }
    // A gathered write of three pieces arrives here as three calls, so an override that counts or
    // fails the nth write counts pieces.
    DWORD WriteAt(uint64_t offset, const void* buffer, size_t len, size_t* done) override {
        return inner_->WriteAt(offset, buffer, len, done);
    }
    DWORD GetSize(uint64_t* size) override { return inner_->GetSize(size); }
    DWORD SetSize(uint64_t size) override { return inner_->SetSize(size); }
    DWORD Allocate(uint64_t offset, uint64_t len) override { return inner_->Allocate(offset, len); }
    DWORD Sync() override { return inner_->Sync(); }
    DWORD LockRange(uint64_t offset, uint64_t len, bool exclusive, bool wait) override {
        return inner_->LockRange(offset, len, exclusive, wait);
    }
    DWORD UnlockRange(uint64_t offset, uint64_t len) override { return inner_->UnlockRange(offset, len); }
    bool IsUnbuffered() const override { return inner_->IsUnbuffered(); }
    const std::wstring& Path() const override { return inner_->Path(); }
    // This is the wrapped file's own handle: I/O done directly on it bypasses the overrides of a
    // fake.
    int NativeHandle() const override { return inner_->NativeHandle(); }
    // WriteGatherAt stays the base's, piece by piece through WriteAt, so a
    // fake that breaks WriteAt breaks gathered writes too.
    void StartWriteBack(uint64_t offset, uint64_t len) override { inner_->StartWriteBack(offset, len); }

protected:
    // Overrides do the real work through this; calling their own method again would recurse.
    plat::IFile& inner() { return *inner_; }

private:
    std::unique_ptr<plat::IFile> inner_;
};

// Forwards to the host's file system unless given another.
class ForwardingFs : public plat::IFileSystem {
public:
    // Keeps only a reference, so inner must outlive this object. The default is HostFs() and not
    // Fs(), so a file system installed with SetFs is wrapped only when passed in.
    explicit ForwardingFs(plat::IFileSystem& inner = plat::HostFs()) : inner_(inner) {}

    // The caller gets the inner file system's file as it is, not in a ForwardingFile. To watch
    // reads or writes, override this, and after a successful open replace *file with a wrapper
    // that takes it over.
    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        return inner_.Open(path, mode, file);
    }
    DWORD GetInfo(const std::wstring& path, plat::FileInfo* info) override { return inner_.GetInfo(path, info); }
    DWORD Delete(const std::wstring& path) override { return inner_.Delete(path); }
    // Default arguments follow the static type of the call, so an override should repeat the same
    // 0.
    DWORD CreateDirectory(const std::wstring& path, unsigned permissions = 0) override {
        return inner_.CreateDirectory(path, permissions);
    }
    DWORD RemoveDirectory(const std::wstring& path) override { return inner_.RemoveDirectory(path); }
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        return inner_.Rename(from, to, replace);
    }
    DWORD List(const std::wstring& folder, std::vector<plat::DirEntry>* entries) override {
        return inner_.List(folder, entries);
    }
    DWORD SyncDirectory(const std::wstring& folder) override { return inner_.SyncDirectory(folder); }
    DWORD GetDiskSpace(const std::wstring& path, uint64_t* freeBytes, uint64_t* totalBytes) override {
        return inner_.GetDiskSpace(path, freeBytes, totalBytes);
    }
    DWORD SetAttributes(const std::wstring& path, DWORD attributes) override {
        return inner_.SetAttributes(path, attributes);
    }
    DWORD SetTimes(const std::wstring& path, const FILETIME* lastAccess, const FILETIME* lastWrite) override {
        return inner_.SetTimes(path, lastAccess, lastWrite);
    }
    DWORD SetPermissions(const std::wstring& path, unsigned permissions) override {
        return inner_.SetPermissions(path, permissions);
    }

protected:
    plat::IFileSystem& inner() { return inner_; }

private:
    plat::IFileSystem& inner_;
};

}  // namespace nox_test
