// The installer program killed with SIGKILL in the middle of a patch of a
// thousand files, at twenty points spread over its run, each kill followed by
// a rerun of the same patch: twenty patches in a row, each installed once
// (one record in the update history), every file whole (old or new after the
// kill, new after the rerun), no temporary file or folder left behind, the
// update history and rollback.xml well formed (xmllint). Short by default;
// NOX_LONG_TESTS=1 kills more often over more files.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "App/Instance.h"
#include "DataRoot.h"
#include "InstallerTest.h"
#include "KernelObjects.h"
#include "Power.h"
#include "Registry.h"
#include "SetupFolder.h"
#include "Token.h"

namespace {

namespace fs = std::filesystem;
using plat::FromUtf8;
using plat::ToUtf8;

constexpr DWORD k64 = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
const std::wstring kKey = L"SOFTWARE\\NoxKillTest";

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

std::string Content(int version, int file) {
    return "version " + std::to_string(version) + " of file " + std::to_string(file) + "\n" + std::string(600, 'v');
}

std::string PatchCode(int version) {
    char code[64];
    std::snprintf(code, sizeof code, "{6C1F0D2A-0000-4000-8000-%012d}", version);
    return code;
}

using installer_test::Count;

class Killed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!installer_test::RunsAsAdministrator())
            GTEST_SKIP() << "the installer runs only for an administrator (run the tests as root)";
        nox_test::WriteHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile, "");
        // A kill needs no flush to lose data: the patches live on a memory
        // file system where there is one, so that a thousand flushed copies
        // per run cost little.
        std::string templ = "/dev/shm/nox-killed-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(templ.data())) {
            folder_ = templ;
            ownFolder_ = true;
        } else {
            folder_ = nox_test::MakeTempFolder("killed");
        }
        install_ = folder_ + "/Product";
        fs::create_directories(install_);
        plat::RegKey k;
        ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, kKey, k64));
        ASSERT_EQ(0, plat::RegSetString(k.get(), L"InstallPath", FromUtf8(install_)));
        nox_test::WriteHostFile(install_ + "/UpdateHistory.xml", installer_test::kSetupHistory);
    }

    void TearDown() override {
        std::error_code ec;
        if (ownFolder_) fs::remove_all(folder_, ec);
    }

    // The setup folder of patch version: its payload, package and description.
    installer_test::SetupFolder Patch(int version) const {
        const std::string dir = folder_ + "/patch" + std::to_string(version);
        std::string operations =
            "<Operation family=\"Registry\" sequence=\"5\"><Action>Create</Action><RollBack>yes</RollBack><From>"
            "<RegKeyValue Location=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxKillTest\\Version\" ValueType=\"REG_SZ\">" +
            std::to_string(version) + "</RegKeyValue></From></Operation>";
        for (int folder = 0; folder < kFolders; ++folder) {
            const std::string sub = "d" + std::to_string(folder);
            fs::create_directories(dir + "/setup/payload/" + sub);
            operations += "<Operation family=\"File\" sequence=\"" + std::to_string(10 + folder) +
                          "\"><Action>MultiCopy</Action><SrcPath>&lt;workingdir&gt;payload\\" + sub +
                          "</SrcPath><DestPath>&lt;installdir&gt;files\\" + sub + "</DestPath>";
            for (int i = folder; i < files_; i += kFolders) {
                nox_test::WriteHostFile(dir + "/setup/payload/" + sub + "/f" + std::to_string(i), Content(version, i));
                operations += "<Filename>f" + std::to_string(i) + "</Filename>";
            }
            operations += "</Operation>";
        }
        fs::create_directories(dir + "/setup/tree/sub");
        for (int i = 0; i < 20; ++i)
            nox_test::WriteHostFile(dir + "/setup/tree/sub/t" + std::to_string(i), Content(version, -i));
        operations +=
            "<Operation family=\"Folder\" sequence=\"150\"><Action>Copy</Action><SrcPath>&lt;workingdir&gt;tree"
            "</SrcPath><DestPath>&lt;installdir&gt;tree</DestPath></Operation>"
            "<Operation family=\"UpdateHistory\" sequence=\"200\"><MspFile>&lt;workingdir&gt;patch.msp</MspFile>"
            "<HistoryFile>&lt;installdir&gt;UpdateHistory.xml</HistoryFile></Operation>";
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update>\n<CommonValue><INSTALLDIR><RegKeyValue "
            "Location=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\NoxKillTest\\InstallPath\"/></INSTALLDIR></CommonValue>\n"
            "<Information><Product>2</Product><Name>Patch " +
            std::to_string(version) +
            "</Name><ProductMajorVersion>5</ProductMajorVersion><ProductMinorVersion>0</ProductMinorVersion>"
            "<ProductBuildNumber>100</ProductBuildNumber><Version>" +
            std::to_string(version) + "</Version><BuildNumber>" + std::to_string(version) +
            "</BuildNumber></Information>\n<PreCheck></PreCheck>\n<Operations>" + operations +
            "</Operations>\n</Update>\n";
        installer_test::SetupFolder s = installer_test::MakeSetupFolder(dir, xml);
        installer_test::WritePatchPackage(FromUtf8(s.dir + "/patch.msp"), plat::msi::kPatchClassId, PatchCode(version));
        return s;
    }

    std::string Installed(int file) const {
        const std::string path = install_ + "/files/d" + std::to_string(file % kFolders) + "/f" + std::to_string(file);
        return fs::exists(path) ? nox_test::ReadHostFile(path) : "<missing>";
    }

    // Names of temporaries anywhere below the installation.
    std::set<std::string> Temporaries() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(install_))
            if (e.path().filename().string().find(".~") != std::string::npos) out.insert(e.path().string());
        return out;
    }

    static constexpr int kFolders = 10;
    int files_ = nox_test::LongTests() ? 3000 : 1000;
    std::string folder_, install_;
    bool ownFolder_ = false;
};

TEST_F(Killed, EveryPatchIsInstalledOnceWholeAndLeavesNoTemporaries) {
    const int points = nox_test::LongTests() ? 60 : 20;
    // The operations in the order they run; a kill point waits for one of
    // them to begin, then a little more, so that kills land between and
    // inside the files' copies.
    std::vector<int> sequences{5};
    for (int folder = 0; folder < kFolders; ++folder) sequences.push_back(10 + folder);
    sequences.push_back(150);
    sequences.push_back(200);
    size_t leftBehind = 0;
    for (int version = 1; version <= points; ++version) {
        SCOPED_TRACE("patch " + std::to_string(version));
        const installer_test::SetupFolder setup = Patch(version);
        const int sequence = sequences[static_cast<size_t>(version - 1) * sequences.size() / points];
        const int extraMs = (version * 37) % 61;
        const std::set<std::string> before = installer_test::LogFolders();
        const pid_t run = installer_test::StartInstaller(setup, {"/s", "/m"});
        std::string logFolder;
        const std::wstring begun = L"Executing operation " + std::to_wstring(sequence) + L"...";
        const bool reached = WaitFor([&] {
            if (logFolder.empty())
                for (const std::string& f : installer_test::LogFolders())
                    if (!before.count(f)) logFolder = f;
            return !logFolder.empty() &&
                   installer_test::Has(installer_test::Utf16File(logFolder + "/SuiteInstaller.log"), begun);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(extraMs));
        ::kill(run, SIGKILL);
        const int status = nox_test::WaitChild(run);
        // A kill that came after the run's end finds it ended.
        EXPECT_TRUE(reached);
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
        EXPECT_TRUE(WaitFor([] { return !plat::NamedEvent::Exists(kRunningFlagName); }));
        // Every file whole: the last patch's or this one's.
        for (int i = 0; i < files_; ++i) {
            const std::string now = Installed(i);
            ASSERT_TRUE(now == Content(version, i) || (version > 1 && now == Content(version - 1, i)) ||
                        (version == 1 && now == "<missing>"))
                << "file " << i << " after the kill at operation " << sequence;
        }
        const std::set<std::string> left = Temporaries();
        leftBehind += left.size();
        // The rerun completes the patch and takes away what the kill left.
        const installer_test::RunResult r = installer_test::RunInstaller(setup, {"/s", "/m"});
        ASSERT_EQ(0, r.status) << ToUtf8(r.log);
        for (int i = 0; i < files_; ++i) ASSERT_EQ(Content(version, i), Installed(i)) << "file " << i;
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(Content(version, -i), nox_test::ReadHostFile(install_ + "/tree/sub/t" + std::to_string(i)));
        EXPECT_EQ(std::set<std::string>{}, Temporaries());
        if (!left.empty()) {
            EXPECT_TRUE(installer_test::Has(r.log, L"temporary files and folders that ended runs left in"))
                << ToUtf8(r.log);
        }
        if (version > 1) {
            EXPECT_TRUE(installer_test::Has(
                r.log, L"FolderCopyOperation::Run(): The destination folder existed and was deleted successfully."));
        }
        const std::string history = nox_test::ReadHostFile(install_ + "/UpdateHistory.xml");
        for (int v = 1; v <= version; ++v) EXPECT_EQ(1u, Count(history, PatchCode(v))) << "patch " << v << history;
        EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(install_ + "/UpdateHistory.xml"));
        EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(install_ + "/updates/rollback.xml"));
        EXPECT_TRUE(fs::exists(install_ + "/updates/rollback.xml"));
        fs::remove_all(setup.dir);
    }
    std::printf("%zu temporaries left by the kills, all taken away by the reruns\n", leftBehind);
}

}  // namespace
