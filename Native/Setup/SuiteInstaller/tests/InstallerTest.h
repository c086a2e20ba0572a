// What the installer's tests share: the setup log's text, a fixture with a
// temporary folder, an open setup log and fresh path macros, and programs of
// a unique name to find and end, and patch packages.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Coding.h"
#include "Files.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "StructuredStorage.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/SetupLog.h"
#include "WindowsInstaller.h"

namespace installer_test {

// An update history as a product's setup leaves it: no update recorded yet.
inline constexpr const char* kSetupHistory =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Component><Updates current=\"2\"></Updates></Component>\n";

// How many times part stands in text, overlapping ones counted too.
template <class Text>
size_t Count(const Text& text, const std::type_identity_t<Text>& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != Text::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline std::wstring LogText() {
    std::string bytes;
    if (plat::ReadWholeFile(GetSetupLogPath(), &bytes) != 0 || bytes.size() < 2) return L"";
    return plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

class Fixture : public ::testing::Test {
protected:
    // The temporary folder's name; whether the path macros are set up before
    // each case (else they are left to the case).
    explicit Fixture(std::string folderName = "installer", bool initMacros = true)
        : folderName_(std::move(folderName)), initMacros_(initMacros) {}
    void SetUp() override {
        FreePathMacros();
        CloseSetupLog();
        folder_ = nox_test::MakeTempFolder(folderName_);
        ASSERT_EQ(0u, InitSetupLog(plat::FromUtf8(folder_ + "/log").c_str()));
        if (initMacros_) {
            ASSERT_EQ(0u, InitPathMacros());
        }
    }
    void TearDown() override {
        CloseSetupLog();
        FreePathMacros();
    }
    std::string folder_;

private:
    std::string folderName_;
    bool initMacros_;
};

// Writes each file (its path below root, its text), making the folders on
// its way.
inline void WriteFiles(const std::string& root, std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, text] : files) {
        const std::string file = root + "/" + path;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        nox_test::WriteHostFile(file, text);
    }
}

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

// A patch package: the class id and the summary information's revision
// number (the patch code first) as a build writes them.
inline void WritePatchPackage(const std::wstring& path, const uint8_t* clsid, const std::string& revision) {
    std::unique_ptr<plat::stg::Storage> root;
    ASSERT_EQ(S_OK, plat::stg::Storage::CreateFile(path, &root));
    ASSERT_EQ(S_OK, root->SetClassId(clsid));
    std::string s(48, '\0');
    plat::StoreLe<uint16_t>(&s[0], 0xFFFE);
    plat::StoreLe<uint32_t>(&s[24], 1);
    const uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                               0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    std::memcpy(&s[28], fmtid, 16);
    plat::StoreLe<uint32_t>(&s[44], 48);
    std::string set(8 + 16, '\0');
    // Code page 1252 (VT_I2), then the revision number (VT_LPSTR).
    std::string cp(8, '\0');
    plat::StoreLe<uint16_t>(&cp[0], VT_I2);
    plat::StoreLe<int16_t>(&cp[4], 1252);
    std::string rev(8, '\0');
    plat::StoreLe<uint16_t>(&rev[0], VT_LPSTR);
    plat::StoreLe<uint32_t>(&rev[4], static_cast<uint32_t>(revision.size() + 1));
    rev += revision;
    rev.push_back('\0');
    while (rev.size() % 4) rev.push_back('\0');
    plat::StoreLe<uint32_t>(&set[8], PID_CODEPAGE);
    plat::StoreLe<uint32_t>(&set[12], 24);
    plat::StoreLe<uint32_t>(&set[16], PID_REVNUMBER);
    plat::StoreLe<uint32_t>(&set[20], 32);
    set += cp + rev;
    plat::StoreLe<uint32_t>(&set[0], static_cast<uint32_t>(set.size()));
    plat::StoreLe<uint32_t>(&set[4], 2);
    s += set;
    {
        std::unique_ptr<plat::stg::Stream> stream;
        ASSERT_EQ(S_OK, root->CreateStream(L"\x05SummaryInformation", &stream));
        ASSERT_EQ(S_OK, stream->Write(s.data(), s.size()));
    }
    ASSERT_EQ(S_OK, root->Commit());
}

}  // namespace installer_test
