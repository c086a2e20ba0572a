#include "Mailslots.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "LocalSockets.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// How long a write waits for room in a full mailslot.
constexpr int kFullWaitMs = 1000;

constexpr std::wstring_view kPrefix = L"\\\\.\\mailslot\\";

// The folder of every mailslot: the owner's alone, whatever the umask made of it.
std::string MailslotFolder() {
    std::string folder = DataRootFolder("mailslots");
    ::chmod(folder.c_str(), 0700);
    return folder;
}

}  // namespace

DWORD MailslotHostPath(const std::wstring& mailslot, std::string* host) {
    if (mailslot.size() <= kPrefix.size()) return ERROR_INVALID_NAME;
    std::wstring prefix = mailslot.substr(0, kPrefix.size());
    for (wchar_t& c : prefix)
        if (c == L'/') c = L'\\';
    if (!EqualsNoCase(prefix, kPrefix)) return ERROR_INVALID_NAME;
    const std::wstring name = mailslot.substr(kPrefix.size());
    if (!IsSingleComponent(name)) return ERROR_INVALID_NAME;
    const std::string leaf = ToUtf8(ToLower(name));
    if (!LocalSocketNameFits(leaf)) return ERROR_FILENAME_EXCED_RANGE;
    *host = MailslotFolder() + "/" + leaf;
    return 0;
}

namespace {

// The socket path of a mailslot and a new datagram socket.
DWORD NewSocket(const std::wstring& mailslot, std::string* path, UniqueFd* fd) {
    if (DWORD rc = MailslotHostPath(mailslot, path)) return rc;
    fd->Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return *fd ? 0 : LastHostError();
}

}  // namespace

DWORD MailslotWriter::Open(const std::wstring& mailslot) {
    fd_.Reset();
    std::string path;
    UniqueFd fd;
    if (DWORD rc = NewSocket(mailslot, &path, &fd)) return rc;
    if (const int err = ConnectLocalSocket(fd.Get(), path)) {
        // No socket, or one whose reader has gone: the mailslot does not exist.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK) return ERROR_FILE_NOT_FOUND;
        return Win32FromErrno(err);
    }
    fd_ = std::move(fd);
    return 0;
}

DWORD MailslotWriter::Write(const void* data, size_t length) {
    if (!fd_) return ERROR_INVALID_HANDLE;
    bool waited = false;
    for (;;) {
        const ssize_t n = ::send(fd_.Get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n) == length ? 0 : ERROR_BAD_LENGTH;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The reader's queue is full: give it a moment to take some.
            if (waited) return ERROR_BUSY;
            pollfd p{fd_.Get(), POLLOUT, 0};
            while (::poll(&p, 1, kFullWaitMs) < 0 && errno == EINTR) {
            }
            waited = true;
            continue;
        }
        if (errno == EMSGSIZE) return ERROR_BAD_LENGTH;
        if (errno == ECONNREFUSED || errno == ENOTCONN) return ERROR_FILE_NOT_FOUND;
        return LastHostError();
    }
}

MailslotReader::~MailslotReader() {
    if (fd_) ::unlink(path_.c_str());
}

DWORD MailslotReader::Create(const std::wstring& mailslot) {
    if (fd_) return ERROR_ALREADY_EXISTS;
    std::string path;
    UniqueFd fd;
    if (DWORD rc = NewSocket(mailslot, &path, &fd)) return rc;
    if (const int err = BindLocalSocket(fd.Get(), path)) {
        if (err != EADDRINUSE) return Win32FromErrno(err);
        // A live reader answers a connect; a socket left by a dead one does not.
        UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe && ConnectLocalSocket(probe.Get(), path) == 0) return ERROR_ALREADY_EXISTS;
        ::unlink(path.c_str());
        if (const int again = BindLocalSocket(fd.Get(), path))
            return again == EADDRINUSE ? ERROR_ALREADY_EXISTS : Win32FromErrno(again);
    }
    fd_ = std::move(fd);
    path_ = std::move(path);
    return 0;
}

DWORD MailslotReader::Read(std::string* message, size_t maxLength, DWORD timeoutMs) {
    if (!fd_) return ERROR_INVALID_HANDLE;
    pollfd p{fd_.Get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return LastHostError();
    if (r == 0) return ERROR_TIMEOUT;
    message->assign(maxLength, '\0');
    ssize_t n;
    do {
        n = ::recv(fd_.Get(), message->data(), maxLength, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        message->clear();
        return errno == EAGAIN ? ERROR_TIMEOUT : LastHostError();
    }
    message->resize(static_cast<size_t>(n));
    return 0;
}

}  // namespace plat
