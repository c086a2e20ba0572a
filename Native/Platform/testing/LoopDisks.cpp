/*
 * Makes partitioned loop-device disks by running system tools, and reads devices back through
 * blkid and a SHA-256 digest. RunTool carries the tool calls: it finds the program with FindTool,
 * feeds its input and collects its output. Attach builds in stages: image file, partition table,
 * loop device, partition devices. Detach takes down the last two in reverse order, and the
 * destructor then removes the image and its folder. The members record how far Attach got, an
 * empty one meaning that there is nothing to undo.
 */
#include "LoopDisks.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "LoopDevices.h"
#include "TestSupport.h"
#include "UniqueFd.h"

extern char** environ;

namespace nox_test {

// Searches fixed folders instead of the PATH, which may lack the sbin folders for some users. An
// absolute path comes back unchanged if it can be executed.
std::string FindTool(const std::string& name) {
    if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

int RunTool(const std::vector<std::string>& argv, std::string* out, const std::string& stdinText, std::string* err) {
    if (out) out->clear();
    if (err) err->clear();
    if (argv.empty()) return -1;
    const std::string program = FindTool(argv[0]);
    if (program.empty()) return -1;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child: holding the write end of its
    // own input, it would never see end of file. The dup2 actions below give it descriptors 0, 1
    // and 2 without that flag. Wrapping each pair at once lets the early returns close what is
    // already open.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return -1;
    plat::UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    plat::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
    plat::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. While it held outWrite or errWrite, the
    // reads below would never report end of file and the loop would not finish.
    inRead.Reset();
    outWrite.Reset();
    errWrite.Reset();
    if (rc != 0) return -1;
    // Feed the input and drain both outputs together, so no pipe fills up.
    size_t fed = 0;
    // With nothing to feed, closing at once gives the child end of file on its first read.
    if (stdinText.empty()) inWrite.Reset();
    std::string outText, errText;
    bool outOpen = true, errOpen = true;
    // Runs until both outputs have ended and the input is closed. Closed pipes are left out of the
    // poll set, so n varies from 1 to 3.
    while (outOpen || errOpen || inWrite.Get() >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outRead.Get(), POLLIN, 0};
        if (errOpen) fds[n++] = {errRead.Get(), POLLIN, 0};
        if (inWrite.Get() >= 0) fds[n++] = {inWrite.Get(), POLLOUT, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, not only the requested ones: a hang-up may come without POLLIN,
            // and the read then returns 0 and closes that side.
            if (!fds[i].revents) continue;
            if (fds[i].fd == inWrite.Get()) {
                const ssize_t w = ::write(inWrite.Get(), stdinText.data() + fed, stdinText.size() - fed);
                if (w > 0) fed += static_cast<size_t>(w);
                // Closing tells the child that its input is complete. A write error only gives up
                // the rest of the input; the result still comes from the child's exit.
                if (w < 0 || fed == stdinText.size()) inWrite.Reset();
                continue;
            }
            char buf[4096];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            const bool isOut = fds[i].fd == outRead.Get();
            // Data goes to the text of its own stream. End of file or a real error closes that
            // stream, while an interrupted read leaves it open for the next round.
            if (r > 0) {
                (isOut ? outText : errText).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                (isOut ? outOpen : errOpen) = false;
            }
        }
    }
    if (out) *out = outText;
    if (err) *err = errText;
    // Waiting comes last, because a child blocked on a full output pipe would never exit.
    return WaitChild(pid);
}

std::map<std::string, std::string> BlkidProbe(const std::string& device) {
    std::string out;
    std::map<std::string, std::string> values;
    // A result of -1 passes this test, but out is empty then, so the map is empty as well.
    if (RunTool({"blkid", "-p", "-o", "export", device}, &out) > 2) return values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first equals sign splits, so "LABEL=a=b" gives LABEL the value "a=b".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string LoopDisksUsable() {
    if (::geteuid() != 0) return "loop disks need root";
    for (const char* tool : {"losetup", "partx", "sfdisk", "blkid", "lsblk"})
        if (FindTool(tool).empty()) return std::string("the tool ") + tool + " is not installed (util-linux, fdisk)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "this host has no /dev/loop-control";
    return {};
}

// The "p" separates the two numbers: partition 2 of /dev/loop3 is /dev/loop3p2. Whether that
// device exists is not checked.
std::string LoopDisk::Partition(int number) const { return device_ + "p" + std::to_string(number); }

namespace {

// Whether a loop device has partition devices now ("loop3p1", ...), from sysfs.
bool HasPartitions(const std::string& device) {
    // Drops the five characters of "/dev/", so "/dev/loop3" becomes "loop3", the name that sysfs
    // uses.
    const std::string name = device.substr(5);
    DIR* dir = ::opendir(("/sys/block/" + name).c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name).rfind(name + "p", 0) == 0) found = true;
    ::closedir(dir);
    return found;
}

// Removes the partition devices of a loop device, trying again for a moment
// while a probe of another process holds one open.
void DeletePartitionsOf(const std::string& device) {
    std::string out;
    // Checks before each run, so partx is not started when no partitions are left. The first try
    // is immediate and the other 99 wait 20 ms each, about two seconds in all; after that it gives
    // up without reporting.
    for (int attempt = 0; attempt < 100 && HasPartitions(device); ++attempt) {
        if (attempt > 0) ::usleep(20000);
        (void)RunTool({"partx", "-d", device}, &out);
    }
}

}  // namespace

// Use one object for one disk: a second call would overwrite the paths by which the destructor
// cleans up. Failures before the loop device is attached leave the folder and image to the
// destructor. The lock check applies only where NOX_CTEST is set, so a program started by hand
// passes it.
bool LoopDisk::Attach(uint64_t sizeMiB, const std::string& sfdiskScript, std::string* error) {
    // Loop device numbers follow what is attached at the moment, and other
    // test programs list the host's disks: programs that attach loop disks
    // run one at a time (CTest's host_disks resource lock, which sets this).
    if (std::getenv("NOX_CTEST") != nullptr && std::getenv("NOX_HOST_DISKS_LOCKED") == nullptr) {
        *error =
            "this test program attaches loop disks but does not hold the host_disks lock: list it in "
            "NOX_HOST_DISK_TESTS (cmake/NoxTargets.cmake)";
        return false;
    }
    folder_ = MakeTempFolder("loopdisk");
    image_ = folder_ + "/disk.img";
    {
        plat::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // Shifting by 20 turns MiB into bytes: 64 becomes 67108864. Setting the length without
        // writing data keeps the image sparse.
        if (!fd || ::ftruncate(fd.Get(), static_cast<off_t>(sizeMiB << 20)) != 0) {
            *error = "cannot make the image " + image_;
            return false;
        }
    }
    // The table is written into the plain file before attaching, so the loop device shows it from
    // the start and there is no kernel view to refresh yet.
    std::string out, err;
    if (!sfdiskScript.empty() &&
        RunTool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image_}, &out, sfdiskScript, &err) != 0) {
        *error = "sfdisk failed: " + err;
        return false;
    }
    // The platform's attach passes over free devices that kept partitions of
    // an earlier image which some process holds open.
    if (const DWORD rc = plat::AttachLoopDevice(image_, false, &device_)) {
        *error = "attaching a loop device failed: error " + std::to_string(rc);
        return false;
    }
    // A device let go without its partitions removed keeps them in the kernel,
    // with the offsets of the image it had before.
    DeletePartitionsOf(device_);
    // Comes after the stale partitions are gone, since their numbers could clash with the new
    // ones.
    if (!sfdiskScript.empty() && RunTool({"partx", "-a", device_}, &out, "", &err) != 0) {
        *error = "partx -a failed: " + err;
        Detach();
        return false;
    }
    return true;
}

// Partition devices go first, while the loop device is still attached. Clearing device_ makes a
// later call do nothing, as when the destructor follows a failed Attach.
void LoopDisk::Detach() {
    if (device_.empty()) return;
    std::string out;
    DeletePartitionsOf(device_);
    (void)RunTool({"losetup", "-d", device_}, &out);
    device_.clear();
}

// The device is let go before its backing file is unlinked. The image must go before rmdir, which
// removes only an empty folder.
LoopDisk::~LoopDisk() {
    Detach();
    if (!image_.empty()) ::unlink(image_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::string DigestOfDevice(const std::string& path) {
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    // The owning pointer frees the context on the early return below as well.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error gives an empty string, not the digest of the part read so far. An empty
        // file is different: it yields the digest of zero bytes.
        if (n < 0) return {};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    // Two hex digits and the terminating null. A byte of 10 becomes "0a", so the 32 bytes of
    // SHA-256 give 64 characters.
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        (void)std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

}  // namespace nox_test
