#include "NbdDisk.h"

#include <libnbd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ProcessStart.h"
#include "Text.h"
#include "VmdkStream.h"

namespace vmdk {
namespace {

constexpr auto kStartWait = std::chrono::seconds(20);
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr uint64_t kMaxRequest = 16u << 20;  // below the server's largest request

// The private folder of one server's socket (owner-only, under TMPDIR).
std::string MakeSocketFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmdkstream-nbd-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// True when the child has ended (and is reaped).
bool Reaped(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

class NbdDisk final : public Disk {
public:
    ~NbdDisk() override { Stop(); }

    uint32_t Start(const std::string& program, const std::string& path) {
        folder_ = MakeSocketFolder();
        if (folder_.empty()) return kVmdkFail;
        const std::string socket = folder_ + "/disk.sock";
        // A writer that was killed may still be leaving the disk (its server
        // ends when it sees the connection gone): try again while the time lasts.
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        while (std::chrono::steady_clock::now() < deadline) {
            plat::ProcessStart start;
            start.program = plat::FromUtf8(program);
            start.args = {L"--socket=" + plat::FromUtf8(socket), L"--format=vmdk", L"--cache=writeback", L"--shared=1",
                          plat::FromUtf8(path)};
            DWORD pid = 0;
            if (plat::StartProcess(start, &pid) != 0) return kVmdkFileAccess;
            pid_ = static_cast<pid_t>(pid);
            while (std::chrono::steady_clock::now() < deadline) {
                if (Reaped(pid_)) {
                    pid_ = -1;
                    break;
                }
                nbd_ = nbd_create();
                if (!nbd_) return kVmdkNoMemory;
                if (nbd_connect_unix(nbd_, socket.c_str()) == 0) {
                    const int64_t size = nbd_get_size(nbd_);
                    if (size <= 0 || nbd_is_read_only(nbd_) != 0) return kVmdkFileAccess;
                    capacity_ = static_cast<uint64_t>(size) / kSector;
                    return kVmdkOk;
                }
                nbd_close(nbd_);
                nbd_ = nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return kVmdkFileAccess;
    }

    uint64_t CapacitySectors() const override { return capacity_; }

    uint32_t Write(uint64_t sector, uint64_t count, const void* data) override {
        const auto* p = static_cast<const char*>(data);
        uint64_t offset = sector * kSector, left = count * kSector;
        while (left > 0) {
            const uint64_t n = std::min(left, kMaxRequest);
            if (nbd_pwrite(nbd_, p, n, offset, 0) != 0) return kVmdkFail;
            p += n;
            offset += n;
            left -= n;
        }
        return kVmdkOk;
    }

    uint32_t Flush() override { return nbd_flush(nbd_, 0) == 0 ? kVmdkOk : kVmdkFail; }

private:
    // Ends the connection; the server writes back its caches and ends with it.
    void Stop() {
        if (nbd_) {
            nbd_flush(nbd_, 0);
            nbd_shutdown(nbd_, 0);
            nbd_close(nbd_);
            nbd_ = nullptr;
        }
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + kStopWait;
            while (!Reaped(pid_)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pid_ = -1;
        }
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    struct nbd_handle* nbd_ = nullptr;
    pid_t pid_ = -1;
    std::string folder_;
    uint64_t capacity_ = 0;
};

}  // namespace

uint32_t OpenNbdDisk(const std::string& serverProgram, const std::string& path, std::unique_ptr<Disk>* out) {
    out->reset();
    if (serverProgram.empty() || serverProgram[0] != '/') return kVmdkFileAccess;
    auto disk = std::make_unique<NbdDisk>();
    if (uint32_t rc = disk->Start(serverProgram, path)) return rc;
    *out = std::move(disk);
    return kVmdkOk;
}

}  // namespace vmdk
