#include "TestSupport.h"

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace nox_test {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

struct DataRootSetup {
    std::string root;
    bool owned = false;
    DataRootSetup() {
        const char* env = std::getenv("NOX_DATA_ROOT");
        if (env && *env) {
            root = env;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nox-test-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        owned = true;
        ::setenv("NOX_DATA_ROOT", root.c_str(), 1);
        // An empty name table: proxy discovery and its scripts never ask the
        // network from a test; tests that look names up write their own.
        const std::string resolver = root + "/resolver";
        if (::mkdir(resolver.c_str(), 0700) == 0) {
            if (FILE* table = std::fopen((resolver + "/hosts").c_str(), "w")) std::fclose(table);
        }
    }
    ~DataRootSetup() {
        if (owned && !std::getenv("NOX_KEEP_TEST_ROOT") && ::getpid() == creator)
            ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    pid_t creator = ::getpid();
};

DataRootSetup& Setup() {
    static DataRootSetup s;
    return s;
}

// Runs before main, so that the data root is in place before any library asks for it.
[[maybe_unused]] const bool g_initialised = (Setup(), true);

// The installed xmllint, or null.
const char* XmllintTool() {
    for (const char* c : {"/usr/bin/xmllint", "/bin/xmllint", "/usr/local/bin/xmllint"})
        if (::access(c, X_OK) == 0) return c;
    return nullptr;
}

}  // namespace

const std::string& TestDataRoot() { return Setup().root; }

bool LongTests() {
    const char* v = std::getenv("NOX_LONG_TESTS");
    return v && std::string(v) == "1";
}

std::string MakeTempFolder(const std::string& prefix) {
    std::string templ = TestDataRoot() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

pid_t RunInChild(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
            rc = 98;
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    return pid;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

SignalPipe::SignalPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
}

SignalPipe::~SignalPipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

void SignalPipe::CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
}

bool SignalPipe::Send() { return ::write(fds_[1], "x", 1) == 1; }

bool SignalPipe::Receive() {
    char c;
    ssize_t n;
    while ((n = ::read(fds_[0], &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

std::string ProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p(buf);
    return p.substr(0, p.find_last_of('/'));
}

std::map<std::string, std::string> HostTreeOf(const std::string& folder) {
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string rel = pending.back();
        pending.pop_back();
        DIR* d = ::opendir((folder + rel).c_str());
        if (!d) continue;
        while (struct dirent* e = ::readdir(d)) {
            const std::string leaf = e->d_name;
            if (leaf == "." || leaf == "..") continue;
            const std::string name = rel + "/" + leaf;
            struct stat st {};
            if (::lstat((folder + name).c_str(), &st) != 0) {
                tree[name] = "<gone>";
            } else if (S_ISDIR(st.st_mode)) {
                tree[name] = "<dir>";
                pending.push_back(name);
            } else {
                tree[name] = S_ISLNK(st.st_mode) ? "<link>" : ReadHostFile(folder + name);
            }
        }
        ::closedir(d);
    }
    return tree;
}

std::string ReadHostFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteHostFile(const std::string& hostPath, const std::string& bytes) {
    std::ofstream(hostPath, std::ios::binary | std::ios::trunc) << bytes;
}

bool XmllintInstalled() { return XmllintTool() != nullptr; }

int RunXmllint(const std::string& hostPath) {
    const char* tool = XmllintTool();
    if (!tool) return kXmllintMissing;
    char* const argv[] = {const_cast<char*>("xmllint"), const_cast<char*>("--noout"),
                          const_cast<char*>(hostPath.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) return -1;
    return WaitChild(pid);
}

int RunXmllintIfInstalled(const std::string& hostPath) {
    const int rc = RunXmllint(hostPath);
    if (rc != kXmllintMissing) return rc;
    // The check that rides along is left out: the test output says so, once.
    static std::once_flag told;
    std::call_once(told, [] {
        std::fprintf(stderr,
                     "[   NOTE   ] xmllint (libxml2-utils) is not installed: XML files written by these "
                     "tests are not read by an outside reader\n");
    });
    return 0;
}

}  // namespace nox_test

// Leaks of outside libraries that no caller can free: the proxy script
// library keeps a copy of each URL it is asked about.
extern "C" const char* __lsan_default_suppressions() { return "leak:pacparser_find_proxy\n"; }
