// Shared helpers of the whole-job conversion tests: outside tools, the job's
// status record, the datastore folder with a target disk, and a session's
// backup information.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Coding.h"
#include "Convert/ConversionStatus.h"
#include "ForwardingFs.h"
#include "Module.h"
#include "Pipes.h"
#include "Readers/tests/ReaderTestSupport.h"
#include "RecoveryCore.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"
#include "VmdkStream.h"

namespace conv_test {

inline int RunTool(const std::string& command, std::string* output = nullptr) {
    return nox_test::RunCommand(command, output);
}

inline bool QemuImgInstalled() { return ::access("/usr/bin/qemu-img", X_OK) == 0; }

// Windows separators for the last `count` separators (the entries' name rules read backslashes).
inline std::wstring WindowsTail(std::wstring path, int count = 2) {
    for (int i = 0; i < count; ++i) {
        const size_t s = path.find_last_of(L'/');
        if (s != std::wstring::npos) path[s] = L'\\';
    }
    return path;
}

// A status record as the job process makes it.
// The job's status record as the job process hands it over: a handle of its
// file mapping, closed with the holder.
class StatusHandle {
public:
    StatusHandle() = default;
    explicit StatusHandle(HANDLE h) : handle_(h) {}
    StatusHandle(StatusHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    StatusHandle& operator=(StatusHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~StatusHandle() {
        if (handle_) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    plat::FileMapping* operator->() const { return plat::FileMappingOfHandle(handle_).get(); }

private:
    HANDLE handle_ = nullptr;
};

inline StatusHandle StatusRecord() {
    static int n = 0;
    HANDLE h = nullptr;
    EXPECT_EQ(0u, plat::CreateFileMappingHandle(L"ConvJob" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(++n),
                                                conv::kStatusViewBytes, &h));
    StatusHandle status(h);
    plat::MappedView v;
    EXPECT_EQ(0u, status->Map(0, conv::kStatusViewBytes, &v));
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()), conv::kStatusTag);
    plat::StoreLe<uint32_t>(static_cast<unsigned char*>(v.data()) + 4, conv::kStatusPayloadBytes);
    return status;
}

// An unencrypted session's BackupInfo.XML in folder (ending in a separator).
inline void WriteBackupInfo(const std::wstring& folder) {
    BackupInfoRecord info;
    info.BackupDetail.EncryptType = L"0";
    ASSERT_EQ(0u, WriteBackupInfoXml(&info, (folder + L"BackupInfo.XML").c_str()));
}

// A datastore folder "datastore1" of host "esx01" holding the thin disk
// "[datastore1] vm1/<name>" of sectors; the folder's path.
inline std::string MakeTargetDisk(const std::string& name, uint64_t sectors) {
    const std::string ds = nox_test::MakeTempFolder("ds");
    nox_test::WriteHostFile(nox_test::TestDataRoot() + "/VmdkStream.ini", "[esx01]\ndatastore1 = " + ds + "\n");
    plat::Library lib;
    EXPECT_EQ(0u, lib.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libVmdkStream.so")));
    auto init = reinterpret_cast<PFN_RAVEVeLib_Init>(lib.GetProc("RAVEVeLib_Init"));
    auto connect = reinterpret_cast<PFN_RAVEVe_Connect>(lib.GetProc("RAVEVe_Connect"));
    auto create = reinterpret_cast<PFN_RAVEVe_CreateVMDKFileA>(lib.GetProc("RAVEVe_CreateVMDKFileA"));
    auto disconnect = reinterpret_cast<PFN_RAVEVe_DisConnect>(lib.GetProc("RAVEVe_DisConnect"));
    auto exitLib = reinterpret_cast<PFN_RAVEVeLib_Exit>(lib.GetProc("RAVEVeLib_Exit"));
    EXPECT_TRUE(init && connect && create && disconnect && exitLib);
    if (!(init && connect && create && disconnect && exitLib)) return ds;
    init(nullptr);
    void* conn = nullptr;
    EXPECT_EQ(0u, connect("vm-1", "esx01", "u", "p", 902, "s", 0, &conn));
    EXPECT_EQ(0u, create(conn, ("[datastore1] vm1/" + name).c_str(), sectors, kVmdkThin));
    disconnect(conn);
    exitLib(1);
    return ds;
}

// A target disk opened the way the caller of a conversion into an open disk
// does: its own session of the writer library (connection, disk handle), kept
// until the object goes. A thin disk "[datastore1] vm1/<name>" of host "esx01";
// nbd: a connection without a snapshot id.
class CallerDisk {
public:
    CallerDisk(const std::string& name, uint64_t sectors, bool nbd) {
        const std::string ds = MakeTargetDisk(name, sectors);
        path_ = ds + "/vm1/" + name;
        EXPECT_EQ(0u, lib_.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libVmdkStream.so")));
        auto init = reinterpret_cast<PFN_RAVEVeLib_Init>(lib_.GetProc("RAVEVeLib_Init"));
        auto connect = reinterpret_cast<PFN_RAVEVe_Connect>(lib_.GetProc("RAVEVe_Connect"));
        auto open = reinterpret_cast<PFN_OpenVMDKFileA>(lib_.GetProc("OpenVMDKFileA"));
        close_ = reinterpret_cast<PFN_CloseVMDKFile>(lib_.GetProc("CloseVMDKFile"));
        disconnect_ = reinterpret_cast<PFN_RAVEVe_DisConnect>(lib_.GetProc("RAVEVe_DisConnect"));
        exit_ = reinterpret_cast<PFN_RAVEVeLib_Exit>(lib_.GetProc("RAVEVeLib_Exit"));
        EXPECT_TRUE(init && connect && open && close_ && disconnect_ && exit_);
        if (!(init && connect && open && close_ && disconnect_ && exit_)) return;
        init(nullptr);
        EXPECT_EQ(0u, connect("vm-1", "esx01", "u", "p", 902, nbd ? nullptr : "snap-1", 0, &conn_));
        EXPECT_EQ(0u, open(conn_, ("[datastore1] vm1/" + name).c_str(), &handle_));
    }
    ~CallerDisk() { Close(); }
    CallerDisk(const CallerDisk&) = delete;
    CallerDisk& operator=(const CallerDisk&) = delete;
    uint64_t Handle() const { return handle_; }
    const std::string& Path() const { return path_; }
    // Closes the disk and the session (the disk is then whole on the host).
    void Close() {
        if (!close_) return;
        if (handle_ != kVmdkNoHandle) {
            EXPECT_EQ(0u, close_(handle_));
        }
        handle_ = kVmdkNoHandle;
        if (conn_) disconnect_(conn_);
        conn_ = nullptr;
        exit_(1);
        close_ = nullptr;
    }

private:
    plat::Library lib_;
    PFN_CloseVMDKFile close_ = nullptr;
    PFN_RAVEVe_DisConnect disconnect_ = nullptr;
    PFN_RAVEVeLib_Exit exit_ = nullptr;
    void* conn_ = nullptr;
    uint64_t handle_ = kVmdkNoHandle;
    std::string path_;
};

// A native full session whose every block holds data: a copy of it sends
// one progress message per block once the block ring is full.
inline reader_test::Chain MakeWrittenDisk(uint64_t size, uint32_t seed) {
    reader_test::Chain chain;
    chain.format = reader_test::Format::Native;
    chain.diskSize = size;
    const std::wstring path =
        reader_test::SessionDisk(plat::FromUtf8(nox_test::MakeTempFolder("written")), 0, chain.format);
    const reader_test::Bytes data = reader_test::Data(size, seed);
    EXPECT_EQ(0u, reader_test::WriteSession(chain, path, L"", {{0, data}}));
    chain.sessions.push_back({path, data});
    return chain;
}

// A listener on a job's progress pipe that takes one message about every
// pauseMs: the reader sends one after every block and waits while the pipe's
// queue is full, so a copy of many blocks lasts at least that many pauses
// (less the queue), however fast the machine.
class SlowProgressListener {
public:
    SlowProgressListener(const std::wstring& jobId, int pauseMs) {
        EXPECT_EQ(0u, plat::PipeServer::Create(L"\\\\.\\pipe\\" + jobId, &server_));
        if (!server_) return;
        thread_ = std::thread([this, pauseMs] {
            while (!done_.load()) {
                std::string message;
                if (server_->Read(&message, 200) != 0 || message.size() != 16) continue;
                const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
                ++messages_;
                written_ = plat::LoadLe<uint64_t>(bytes);
                total_ = plat::LoadLe<uint64_t>(bytes + 8);
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
        });
    }
    ~SlowProgressListener() { Stop(); }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The last message's bytes written and total bytes.
    uint64_t Written() const { return written_.load(); }
    uint64_t Total() const { return total_.load(); }

private:
    std::unique_ptr<plat::PipeServer> server_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> messages_{0};
    std::atomic<uint64_t> written_{0}, total_{0};
};

// Every read through the files layer takes 4 ms and 20 ms more per 64 KiB: a
// block of a native session costs five reads or more (index entries, record
// header, record), so a copy of a disk of 32 MiB takes more than ten seconds
// however fast the machine is, how well the data compresses or how the job's
// threads are scheduled, and a cancel looked for every few seconds is seen
// before the end. Install it with ScopedFs.
class PacedReadsFs final : public nox_test::ForwardingFs {
public:
    DWORD Open(const std::wstring& path, const plat::OpenMode& mode, std::unique_ptr<plat::IFile>* file) override {
        const DWORD rc = ForwardingFs::Open(path, mode, file);
        if (rc == ERROR_SUCCESS) *file = std::make_unique<PacedFile>(std::move(*file));
        return rc;
    }

private:
    class PacedFile final : public nox_test::ForwardingFile {
    public:
        using ForwardingFile::ForwardingFile;
        DWORD ReadAt(uint64_t offset, void* buffer, size_t len, size_t* done) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(4 + 20 * (len >> 16)));
            return ForwardingFile::ReadAt(offset, buffer, len, done);
        }
    };
};

// qemu-img's verdicts on a VMDK against the raw bytes it should hold.
inline void ExpectVmdkEquals(const std::string& vmdk, const std::string& raw) {
    const std::string rawPath = nox_test::MakeTempFolder("raw") + "/disk.raw";
    nox_test::WriteHostFile(rawPath, raw);
    std::string out;
    EXPECT_EQ(0, RunTool("/usr/bin/qemu-img check -f vmdk '" + vmdk + "'", &out)) << out;
    EXPECT_EQ(0, RunTool("/usr/bin/qemu-img compare -f vmdk -F raw '" + vmdk + "' '" + rawPath + "'", &out)) << out;
}

}  // namespace conv_test
