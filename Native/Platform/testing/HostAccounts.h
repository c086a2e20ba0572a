// Host accounts for tests of logons, tokens and the service account: made with
// useradd for one test and removed again. Needs root and the shadow tools;
// callers skip otherwise (AccountTestsUnavailable says why).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace nox_test {

// Why account tests cannot run here, or empty when they can.
inline std::string AccountTestsUnavailable() {
    if (::geteuid() != 0) return "needs root to create accounts and to impersonate";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/chpasswd"}) {
        if (::access(tool, X_OK) != 0) return std::string("needs ") + tool;
    }
    return "";
}

// Ends the test as skipped when account tests cannot run here.
#define SKIP_WITHOUT_ACCOUNTS()                                             \
    do {                                                                    \
        const std::string why = nox_test::AccountTestsUnavailable();        \
        if (!why.empty()) GTEST_SKIP() << "account tests skipped: " << why; \
    } while (0)

inline bool GroupExists(const char* name) {
    const std::string cmd = std::string("getent group ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A local account with a password, optionally in the host's administrators
// group ("sudo", else "wheel"); removed when the object goes.
class HostAccount {
public:
    HostAccount(const std::string& tag, const std::string& password, bool administrator) {
        name_ = "nx" + tag + std::to_string(::getpid() % 100000);
        std::string groups;
        if (administrator) groups = GroupExists("sudo") ? " -G sudo" : (GroupExists("wheel") ? " -G wheel" : "");
        std::string cmd = "/usr/sbin/userdel " + name_ + " >/dev/null 2>&1; /usr/sbin/useradd -M -N -s /bin/false" +
                          groups + " " + name_ + " >/dev/null 2>&1";
        // The shadow tools refuse to work while another one holds their lock: retry.
        for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
            ok_ = std::system(cmd.c_str()) == 0;
            if (!ok_) ::usleep(200000);
        }
        bool passwordSet = false;
        for (int attempt = 0; ok_ && attempt < 20 && !passwordSet; ++attempt) {
            if (FILE* p = ::popen("/usr/sbin/chpasswd 2>/dev/null", "w")) {
                std::fprintf(p, "%s:%s\n", name_.c_str(), password.c_str());
                passwordSet = ::pclose(p) == 0;
            }
            if (!passwordSet) ::usleep(200000);
        }
        ok_ = ok_ && passwordSet;
    }
    ~HostAccount() {
        const std::string exists = "id -u " + name_ + " >/dev/null 2>&1";
        const std::string cmd = "/usr/sbin/userdel " + name_ + " >/dev/null 2>&1";
        for (int attempt = 0; attempt < 20 && std::system(exists.c_str()) == 0; ++attempt) {
            if (std::system(cmd.c_str()) == 0) break;
            ::usleep(200000);
        }
    }
    HostAccount(const HostAccount&) = delete;
    HostAccount& operator=(const HostAccount&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::wstring wname() const { return std::wstring(name_.begin(), name_.end()); }
    uid_t uid() const {
        const std::string cmd = "id -u " + name_;
        uid_t id = 0;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%u", &id) != 1) id = 0;
            ::pclose(p);
        }
        return id;
    }

private:
    std::string name_;
    bool ok_ = false;
};

inline uid_t OwnerOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace nox_test
