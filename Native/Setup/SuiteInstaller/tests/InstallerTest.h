// What the installer's tests share: the setup log's text, a fixture with a
// temporary folder, an open setup log and fresh path macros, and programs of
// a unique name to find and end.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Files.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/SetupLog.h"

namespace installer_test {

inline std::wstring LogText() {
    std::string bytes;
    if (plat::ReadWholeFile(GetSetupLogPath(), &bytes) != 0 || bytes.size() < 2) return L"";
    return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        FreePathMacros();
        CloseSetupLog();
        folder_ = nox_test::MakeTempFolder("installer");
        ASSERT_EQ(0u, InitSetupLog(plat::FromUtf8(folder_ + "/log").c_str()));
        ASSERT_EQ(0u, InitPathMacros());
    }
    void TearDown() override {
        CloseSetupLog();
        FreePathMacros();
    }
    std::string folder_;
};

// A copy of the host's sleep program under a name no other process has.
inline std::string CopyOfSleep(const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::string to = folder + "/" + name;
    std::filesystem::copy_file("/bin/sleep", to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

inline DWORD Start(const std::string& program, const std::string& seconds = "60") {
    plat::ProcessStart start;
    start.program = plat::FromUtf8(program);
    start.args = {plat::FromUtf8(seconds)};
    DWORD pid = 0;
    EXPECT_EQ(0u, plat::StartProcess(start, &pid));
    return pid;
}

inline bool Alive(DWORD pid) {
    std::unique_ptr<plat::ProcessWatch> w;
    if (plat::ProcessWatch::Open(pid, &w) != 0) return false;
    DWORD code = 0;
    return w->GetExitCode(&code) && code == plat::STILL_ACTIVE;
}

inline void Reap(const std::vector<DWORD>& pids) {
    for (DWORD pid : pids) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
}

}  // namespace installer_test
