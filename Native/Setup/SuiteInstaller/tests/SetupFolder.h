// A patch's setup folder as the package runner lays it out (a link or copy of
// the installed program beside its INF, description, language folders and
// payload), and runs of the real program in it: its exit status and the log
// of that run, found as the one new log folder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DataRoot.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace installer_test {

// The folder that holds every run's log folder.
inline std::string LogParent() { return plat::DataRoot() + "/drives/C/Windows/Temp"; }

inline std::set<std::string> LogFolders() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(LogParent(), ec)) out.insert(e.path().string());
    return out;
}

inline std::wstring Utf16File(const std::string& path) {
    const std::string bytes = nox_test::ReadHostFile(path);
    return bytes.size() < 2 ? std::wstring() : plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

// Whether this process is an administrator's (root, or a member of the
// groups the token layer counts): the program runs only for one.
inline bool RunsAsAdministrator() {
    HANDLE token = nullptr;
    bool admin = false;
    if (plat::OpenProcessToken(&token) == 0) {
        (void)plat::CheckTokenMembership(token, kAdministratorsSid, &admin);
        CloseHandle(token);
    }
    return admin;
}

struct SetupFolder {
    std::string dir;

    std::string Program() const { return dir + "/SuiteInstaller"; }
    // The build's resource library of a language into the folder lang.
    void AddLanguage(const std::string& lang, const std::string& library = "") const {
        std::filesystem::create_directories(dir + "/" + lang);
        const std::string from =
            library.empty() ? nox_test::ProgramFolder() + "/1033/libSuiteInstallerRes.so" : library;
        std::filesystem::copy_file(from, dir + "/" + lang + "/libSuiteInstallerRes.so",
                                   std::filesystem::copy_options::overwrite_existing);
        nox_test::WriteHostFile(dir + "/" + lang + "/localization.xml",
                                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Strings><String ID=\"4\">The command "
                                "failed in " +
                                    lang + ".</String><String ID=\"9\">The precheck failed in " + lang +
                                    ".</String></Strings>\n");
    }
    void Inf(const std::string& text) const { nox_test::WriteHostFile(dir + "/SuiteInstaller.inf", text); }
    void Xml(const std::string& text) const { nox_test::WriteHostFile(dir + "/SuiteInstaller.XML", text); }
};

// A complete folder: the program, English texts and the description.
inline SetupFolder MakeSetupFolder(const std::string& parent, const std::string& xml) {
    SetupFolder s{parent + "/setup"};
    std::filesystem::create_directories(s.dir);
    const std::string program = nox_test::ProgramFolder() + "/SuiteInstaller";
    std::error_code ec;
    std::filesystem::create_hard_link(program, s.Program(), ec);
    if (ec) std::filesystem::copy_file(program, s.Program(), std::filesystem::copy_options::overwrite_existing);
    s.AddLanguage("1033");
    s.Inf("[1033]\r\nResourceDLLFile=1033\\libSuiteInstallerRes.so\r\n");
    s.Xml(xml);
    return s;
}

// A description of the product id with the given PreCheck and Operations.
inline std::string Description(const std::string& preChecks, const std::string& operations, int product = 2,
                               const std::string& common = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update>\n<CommonValue>" + common +
           "</CommonValue>\n<Information><Product>" + std::to_string(product) +
           "</Product><Name>Test update</Name><ProductMajorVersion>5</ProductMajorVersion>"
           "<ProductMinorVersion>0</ProductMinorVersion><ProductBuildNumber>100</ProductBuildNumber>"
           "<Version>3</Version><BuildNumber>7</BuildNumber></Information>\n<PreCheck>" +
           preChecks + "</PreCheck>\n<Operations>" + operations + "</Operations>\n</Update>\n";
}

struct RunResult {
    int status = -1;     // the exit status (128 + signal when killed)
    std::wstring log;    // that run's SuiteInstaller.log
    std::string folder;  // its log folder; empty when it made none
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=value, added to (or replacing in) the test's environment
    int uid = -1;                  // run as this user (and gid) when >= 0
    int gid = -1;
    std::string stderrFile;  // the run's standard error goes to this file when set
};

inline pid_t StartInstaller(const SetupFolder& s, const std::vector<std::string>& args, const RunOptions& o = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : o.env)
            if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (o.gid >= 0 && ::setgid(static_cast<gid_t>(o.gid)) != 0) ::_exit(120);
        if (o.uid >= 0 && (::setgroups(0, nullptr), ::setuid(static_cast<uid_t>(o.uid)) != 0)) ::_exit(121);
        if (!o.stderrFile.empty()) {
            const int fd = ::open(o.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 2) != 2) ::_exit(122);
        }
        std::vector<char*> argv{const_cast<char*>(s.Program().c_str())};
        std::string program = s.Program();
        argv[0] = program.data();
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

inline RunResult RunInstaller(const SetupFolder& s, const std::vector<std::string>& args, const RunOptions& o = {}) {
    const std::set<std::string> before = LogFolders();
    RunResult r;
    r.status = nox_test::WaitChild(StartInstaller(s, args, o));
    for (const std::string& f : LogFolders())
        if (!before.count(f)) r.folder = f;
    if (!r.folder.empty()) r.log = Utf16File(r.folder + "/SuiteInstaller.log");
    return r;
}

inline bool Has(const std::wstring& log, const std::wstring& text) { return log.find(text) != std::wstring::npos; }

}  // namespace installer_test
