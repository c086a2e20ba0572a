// The owner of one host file descriptor: closes it when it goes out of scope,
// so no error path leaves a descriptor open or closes one twice.
// Not copyable; moving hands the descriptor over.
#pragma once

#include <unistd.h>

#include <utility>

namespace plat {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now, for a caller that must learn whether the
    // close itself failed (a write the kernel reports only then): 0, or -1
    // with errno. Nothing is owned afterwards.
    int Close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    // Closes the current descriptor (if any) and owns fd instead.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace plat
