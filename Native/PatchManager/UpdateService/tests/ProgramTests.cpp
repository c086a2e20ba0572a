// The UpdateService program in its update manager folder: its command-line
// modes, one instance per machine, the start-up's files, command 199 and the
// exit event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KernelObjects.h"
#include "LocalSockets.h"
#include "Mailslots.h"
#include "PatchActivity.h"
#include "Pipes.h"
#include "ProcessSnapshot.h"
#include "ProcessStart.h"
#include "RoadFixture.h"
#include "ServiceFixture.h"
#include "SignedImages.h"
#include "Text.h"

namespace {

const std::string kFolder = std::string(NOX_UPDATE_SERVICE_DIR) + "/";

// The exit code of a child, or -1 when it still runs after timeoutMs (it is then killed).
int Wait(DWORD pid, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == static_cast<pid_t>(pid)) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
    return -1;
}

DWORD Start(const std::vector<std::wstring>& args) {
    plat::ProcessStart start;
    start.program = plat::FromUtf8(kFolder + "UpdateService");
    start.args = args;
    DWORD pid = 0;
    EXPECT_EQ(0u, plat::StartProcess(start, &pid));
    return pid;
}

// The names a managed update manager of this test process runs under, and
// what its cases do with it.
class Managed {
protected:
    Managed()
        : pipe_(L"\\\\.\\PIPE\\program-" + std::to_wstring(::getpid())),
          instance_(L"Global\\program-instance-" + std::to_wstring(::getpid())),
          request_(L"Global\\program-request-" + std::to_wstring(::getpid())) {}
    std::vector<std::wstring> ManagedArgs() const { return {pipe_, instance_, request_, L"x"}; }
    bool WaitForPipe() const {
        for (int i = 0; i < 500; ++i) {
            std::unique_ptr<plat::PipeClient> client;
            if (plat::PipeClient::Open(pipe_, &client) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the update manager with command 199 and waits for it.
    void Quit(DWORD pid) const {
        std::unique_ptr<plat::PipeClient> client;
        ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client)) << "the update manager ended";
        const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
        ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
        EXPECT_EQ(0, Wait(pid, 30000));
    }
    // The files the update manager and its road leave in its folder.
    static void Remove() {
        for (const char* f :
             {"PMProductCodes.xml", "PMClient.xml", "PMSettings.INI", "AlreadyDownloadedUpdateInfo.xml", "Status.xml"})
            (void)std::remove((kFolder + f).c_str());
        std::error_code ec;
        for (const char* word : {"Common", "PYX"}) std::filesystem::remove_all(kFolder + word, ec);
    }
    const std::wstring pipe_, instance_, request_;
};

class Program : public service_test::Service, protected Managed {
protected:
    void SetUp() override {
        Service::SetUp();
        Remove();
    }
    void TearDown() override {
        Remove();
        Service::TearDown();
    }
    // The home's update manager folder with the program's folder as its
    // QorApp, where the copy and the hand-over start it.
    static std::filesystem::path InstallCopyFolder() {
        namespace fs = std::filesystem;
        const fs::path managerFolder = patch_test::HomeHost(L"Update Manager");
        fs::create_directories(managerFolder);
        std::error_code ec;
        fs::remove(managerFolder / "QorApp", ec);
        fs::create_directory_symlink(NOX_UPDATE_SERVICE_DIR, managerFolder / "QorApp");
        return managerFolder;
    }
    // The message texts in the product home, where the update manager loads them.
    static void InstallMessageTexts() {
        wchar_t path[MAX_PATH] = {};
        LoadMessageTextsDll(path);
        std::string host;
        ASSERT_EQ(0u, plat::MapPath(path, &host));
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::remove(host, ec);
        std::filesystem::create_symlink(NOX_MESSAGE_TEXTS, host);
    }
    static void WriteHome() {
        nox_test::WriteHostFile(kFolder + "PMProductCodes.xml",
                                "<Products><Product Name=\"Nox Common\" ID=\"44444005\"/></Products>");
        nox_test::WriteHostFile(kFolder + "PMClient.xml", "<client/>");
        nox_test::WriteHostFile(kFolder + "PMSettings.INI", "[DEBUG]\r\nDebugLevel=4\r\n");
    }
};

TEST_F(Program, CommandWordsChooseTheMode) {
    WriteHome();
    EXPECT_EQ(0, Wait(Start({L"/DEBUG"}), 30000));
    EXPECT_EQ(1, Wait(Start({L"-bogus"}), 30000));
    EXPECT_EQ(1, Wait(Start({L"-auto"}), 30000)) << "auto without its request file";
}

// A command line it cannot take is answered on standard error: what was
// wrong and the forms it takes, with the failed start's exit code.
TEST_F(Program, ACommandLineItCannotTakeIsAnsweredWithItsUsage) {
    WriteHome();
    const std::string missing = kFolder + "no-such-request.xml";
    const struct {
        std::vector<std::string> args;
        std::string said;
        bool usage;
    } cases[] = {
        {{"--help"}, "UpdateService: --help is not a command word", true},
        {{"-bogus"}, "UpdateService: -bogus is not a command word", true},
        {{"-auto"}, "usage: UpdateService", true},
        {{"-auto", missing}, "UpdateService: the request file " + missing + " cannot be read", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kFolder + "UpdateService"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string said;
        EXPECT_EQ(1, nox_test::RunProgram(argv, &said)) << c.args[0];
        EXPECT_NE(std::string::npos, said.find(c.said)) << said;
        EXPECT_EQ(c.usage, said.find("UpdateService PIPE INSTANCE_MUTEX REQUEST_MUTEX dummy") != std::string::npos)
            << said;
    }
    // The forms it takes say nothing on the terminal.
    std::string said;
    EXPECT_EQ(0, nox_test::RunProgram({kFolder + "UpdateService", "/DEBUG"}, &said));
    EXPECT_EQ("", said);
}

// A failed start says why on the web services' four activity mailslots,
// read here as their readers do: the missing file, then the failed check.
TEST_F(Program, WithoutProductCodesTheStartFails) {
    nox_test::WriteHostFile(kFolder + "PMClient.xml", "<client/>");
    nox_test::WriteHostFile(kFolder + "PMSettings.INI", "[DEBUG]\r\nDebugLevel=4\r\n");
    ASSERT_NO_FATAL_FAILURE(InstallMessageTexts());
    const wchar_t* const slots[] = {L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05",
                                    L"\\\\.\\mailslot\\20482485-DB6B-47ea-AC75-26E27FBE86CD",
                                    L"\\\\.\\mailslot\\F37C6563-B5BD-46cb-8CC9-D33B242159FE",
                                    L"\\\\.\\mailslot\\EA1BA720-1143-4704-BFBF-79A4F4F0A6F4"};
    plat::MailslotReader readers[4];
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0u, readers[i].Create(slots[i]));
    EXPECT_EQ(1, Wait(Start({pipe_, instance_, request_, L"x"}), 30000));
    EXPECT_NE(std::string::npos, LogText().find("PMProductCodes.xml")) << LogText();
    const std::wstring missing = L"The update file " + plat::FromUtf8(kFolder) + L"PMProductCodes.xml is missing.";
    for (auto& reader : readers) {
        for (const std::wstring& text : {missing, std::wstring(L"The update manager's environment check failed.")}) {
            std::string record;
            ASSERT_EQ(0u, reader.Read(&record, 4096, 5000));
            ASSERT_GE(record.size(), 4u);
            EXPECT_EQ(5, static_cast<unsigned char>(record[0]));
            std::wstring got =
                plat::FromU16Field(reinterpret_cast<const char16_t*>(record.data() + 4), (record.size() - 4) / 2);
            while (!got.empty() && got.back() == L'\0') got.pop_back();
            EXPECT_EQ(text, got);
        }
        std::string none;
        EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), reader.Read(&none, 4096, 100)) << "one record each";
    }
}

TEST_F(Program, OneInstanceRunsAndEndsOnCommand199OrItsExitEvent) {
    WriteHome();
    const DWORD first = Start(ManagedArgs());
    ASSERT_TRUE(WaitForPipe()) << LogText();
    // Its start-up made the information file of downloaded updates.
    EXPECT_NE(std::string::npos,
              nox_test::ReadHostFile(kFolder + "AlreadyDownloadedUpdateInfo.xml").find("SchemaVersion=\"1.0\""));
    EXPECT_EQ(0, Wait(Start(ManagedArgs()), 30000)) << "a second instance";
    EXPECT_NE(std::string::npos, LogText().find("One more instance of Auto update is running"));

    std::unique_ptr<plat::PipeClient> client;
    ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client));
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    EXPECT_EQ(0, Wait(first, 30000));

    // Again, ended by its exit event about a second later.
    const DWORD second = Start(ManagedArgs());
    ASSERT_TRUE(WaitForPipe());
    std::unique_ptr<plat::NamedEvent> exitEvent;
    for (int i = 0; i < 250 && plat::NamedEvent::Open(instance_ + L"_EXEVENT", &exitEvent) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(exitEvent);
    const auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(exitEvent->Set());
    EXPECT_EQ(0, Wait(second, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - set, std::chrono::milliseconds(900));
}

// Three arguments: the engine's update manager gets exactly them and
// "dummy", and starts the managed update manager under those names.
TEST_F(Program, ThreeArgumentsHandOverToTheEnginesUpdateManager) {
    WriteHome();
    namespace fs = std::filesystem;
    const fs::path managerFolder = InstallCopyFolder();
    std::error_code ec;
    fs::remove(managerFolder / "NoxUpdateManager", ec);
    fs::create_symlink(NOX_UPDATE_MANAGER, managerFolder / "NoxUpdateManager");
    const std::string argsFile =
        fs::path(NOX_UPDATE_MANAGER).parent_path() / ("NoxUpdateManager.args." + std::to_string(::getpid()));
    (void)std::remove(argsFile.c_str());
    // The stand-in records its arguments only where it is asked to.
    ::setenv("NOX_UPDATE_MANAGER_ARGS", argsFile.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("NOX_UPDATE_MANAGER_ARGS"); }
    } unset;

    EXPECT_EQ(0, Wait(Start({pipe_, instance_ + L" with a blank", request_}), 30000));
    for (int i = 0; i < 250 && nox_test::ReadHostFile(argsFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plat::ToUtf8(pipe_ + L"\n" + instance_ + L" with a blank\n" + request_ + L"\ndummy\n"),
              nox_test::ReadHostFile(argsFile));
    // The managed update manager serves the pipe named; 199 ends it.
    ASSERT_TRUE(WaitForPipe()) << LogText();
    std::unique_ptr<plat::PipeClient> client;
    ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client));
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    std::string none;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), client->Read(&none, 30000));
    fs::remove(managerFolder / "NoxUpdateManager", ec);
    fs::remove(managerFolder / "QorApp", ec);
    (void)std::remove(argsFile.c_str());
}

// The stand-in, not asked to record its arguments, writes nothing beside
// itself (where it once kept them).
TEST_F(Program, TheEnginesUpdateManagerWritesNothingUnasked) {
    namespace fs = std::filesystem;
    const fs::path own = fs::path(NOX_UPDATE_MANAGER).parent_path();
    std::error_code ec;
    fs::remove(own / "NoxUpdateManager.args", ec);
    const auto entries = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = entries(own);
    ::unsetenv("NOX_UPDATE_MANAGER_ARGS");
    plat::ProcessStart start;
    start.program = plat::FromUtf8(NOX_UPDATE_MANAGER);
    start.args = {L"only", L"two"};  // too few names: it ends with 1 before starting anything
    DWORD pid = 0;
    ASSERT_EQ(0u, plat::StartProcess(start, &pid));
    EXPECT_EQ(1, Wait(pid, 30000));
    EXPECT_EQ(before, entries(own));
}

// Too few names are answered with its usage on standard error.
TEST_F(Program, TheEnginesUpdateManagerAnswersTooFewNamesWithItsUsage) {
    ::unsetenv("NOX_UPDATE_MANAGER_ARGS");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{NOX_UPDATE_MANAGER}, std::vector<std::string>{NOX_UPDATE_MANAGER, "--help"}}) {
        std::string said;
        EXPECT_EQ(1, nox_test::RunProgram(argv, &said)) << argv.size();
        EXPECT_NE(std::string::npos, said.find("usage: NoxUpdateManager PIPE INSTANCE_MUTEX REQUEST_MUTEX")) << said;
    }
}

// Without arguments it starts its copy from the home's update manager
// folder with "dummy" and ends with 0; the copy is the update manager under
// the default names: it holds the instance mutex and serves the pipe.
TEST_F(Program, WithoutArgumentsItsCopyServesUnderTheDefaultNames) {
    WriteHome();
    namespace fs = std::filesystem;
    const fs::path managerFolder = InstallCopyFolder();
    std::error_code ec;
    const std::wstring pipe = L"\\\\.\\PIPE\\2017e665-f14c-70f8-ae8b-b7df2cbdeb3d";
    const std::wstring instance = L"Global\\44466f66-6123-4208-9846-3f5215ce5e25";

    EXPECT_EQ(0, Wait(Start({}), 30000));
    std::unique_ptr<plat::PipeClient> client;
    for (int i = 0; i < 500 && plat::PipeClient::Open(pipe, &client) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client) << LogText();
    std::unique_ptr<plat::NamedMutex> mutex;
    EXPECT_EQ(0u, plat::NamedMutex::Open(instance, &mutex)) << "the copy holds the instance mutex";
    mutex.reset();
    EXPECT_NE(std::string::npos,
              LogText().find("Invoked without any parameters which means executing Update as a process."));
    // Not a child of this process: 199 ends it, and its mutex goes with it.
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    std::string none;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), client->Read(&none, 30000));
    for (int i = 0; i < 500 && plat::NamedMutex::Open(instance, &mutex) == 0; ++i) {
        mutex.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::NamedMutex::Open(instance, &mutex));
    fs::remove(managerFolder / "QorApp", ec);
}

// A copy of the program under another name, with no update manager folder
// in the home, starts itself: the process that serves under the default
// names bears the copy's name.
TEST_F(Program, WithoutArgumentsACopyUnderAnotherNameStartsItself) {
    WriteHome();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(patch_test::HomeHost(L"Update Manager"), ec);
    const std::string name = "UpdSvcCopy" + std::to_string(::getpid());
    fs::copy_file(kFolder + "UpdateService", kFolder + name, fs::copy_options::overwrite_existing);
    struct RemoveCopy {
        std::string path;
        ~RemoveCopy() { (void)std::remove(path.c_str()); }
    } removeCopy{kFolder + name};
    plat::ProcessStart start;
    start.program = plat::FromUtf8(kFolder + name);
    DWORD pid = 0;
    ASSERT_EQ(0u, plat::StartProcess(start, &pid));
    EXPECT_EQ(0, Wait(pid, 30000));
    const std::wstring pipe = L"\\\\.\\PIPE\\2017e665-f14c-70f8-ae8b-b7df2cbdeb3d";
    std::unique_ptr<plat::PipeClient> client;
    for (int i = 0; i < 500 && plat::PipeClient::Open(pipe, &client) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client) << LogText();
    std::vector<plat::ProcessSnapshotEntry> entries;
    ASSERT_EQ(0u, plat::SnapshotProcesses(&entries));
    int copies = 0;
    for (const plat::ProcessSnapshotEntry& e : entries) copies += e.exeFile == plat::FromUtf8(name) ? 1 : 0;
    EXPECT_EQ(1, copies) << "the copy runs under its own name";
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    std::string none;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), client->Read(&none, 30000));
}

// An exit event it cannot make (its name taken by another kind of object,
// as any failure of it at start-up, descriptors spent among them) ends the
// update manager at once with 1, never with 0: without the event nobody could
// end it, and its starter must not read it as a run that ended well.
TEST_F(Program, AnExitEventItCannotMakeEndsItWithAFailure) {
    WriteHome();
    std::unique_ptr<plat::NamedMutex> squatter;
    ASSERT_EQ(0u, plat::NamedMutex::Create(instance_ + L"_EXEVENT", false, &squatter));
    EXPECT_EQ(1, Wait(Start(ManagedArgs()), 30000)) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("Waiting AppManagerThread to Exit")) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("CreateEvent error: 6, ExitProcess")) << LogText();
}

// A pipe it cannot serve (another live server holds the name, past the
// while it tries again) ends the update manager with its error: it never
// runs deaf.
TEST_F(Program, APipeItCannotServeEndsItWithItsError) {
    WriteHome();
    std::unique_ptr<plat::PipeInstances> holder;
    ASSERT_EQ(0u, plat::PipeInstances::Create(pipe_, 64, &holder));
    EXPECT_EQ(1, Wait(Start(ManagedArgs()), 30000)) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("CreateNamedPipe failed with 231.")) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("FAILED: Communication Interface starting failed"));
}

// The auto mode runs its request file and ends: here a request that names
// no product it knows ends without a response.
TEST_F(Program, AutoRunsItsRequestFileAndEnds) {
    WriteHome();
    const std::string request = nox_test::MakeTempFolder("auto") + "/request.xml";
    nox_test::WriteHostFile(request,
                            "<?xml version=\"1.0\"?><Message><Header><Id>A-1</Id><Source>UI</Source><Type>UICommand"
                            "</Type><Length>300</Length><Flags>1</Flags><SequenceNumber>1</SequenceNumber>"
                            "<Command Id=\"101\"/></Header><Body><Product Name=\"Nox Unknown\"/></Body></Message>");
    EXPECT_EQ(0, Wait(Start({L"-auto", plat::FromUtf8(request)}), 60000)) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("The Nox Unknown product is not supported by Updates."));
}

// A client of another account is disconnected before its request is read:
// its 199 does not end the update manager.
TEST_F(Program, AClientOfAnotherAccountIsNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
    WriteHome();
    const DWORD pid = Start(ManagedArgs());
    ASSERT_TRUE(WaitForPipe()) << LogText();
    // Let the other account reach the socket: the socket file's folders are owner-only.
    namespace fs = std::filesystem;
    const fs::path socket = plat::PipeHostPath(pipe_);
    ::chmod(socket.c_str(), 0777);
    for (fs::path p = socket.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    const std::string shared = "/tmp/um-client-" + std::to_string(::getpid());
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    fs::copy_file(std::string(NOX_SOURCE_DIR) + "/Native/PatchManager/UpdateService/tests/pipe_client.py",
                  shared + "/pipe_client.py", fs::copy_options::overwrite_existing);
    nox_test::WriteHostFile(shared + "/quit.xml",
                            plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>"));
    ::chmod((shared + "/quit.xml").c_str(), 0644);
    ::chmod((shared + "/pipe_client.py").c_str(), 0755);
    std::string out;
    EXPECT_EQ(0, nox_test::RunProgram(
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                      shared + "/pipe_client.py", socket.string(), shared + "/quit.xml", "10"},
                     &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("closed")) << out;
    EXPECT_NE(std::string::npos, LogText().find("A client of another account (uid 65534) is disconnected unheard."));
    // Still serving: its own account's 199 ends it.
    std::unique_ptr<plat::PipeClient> client;
    ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client)) << "the update manager ended";
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    EXPECT_EQ(0, Wait(pid, 30000));
    fs::remove_all(shared);
}

// Killed at random points of its requests, the update manager starts again
// each time: its mutexes and its pipe are free, and its files still parse.
TEST_F(Program, AfterAKillItStartsAgain) {
    WriteHome();
    const int rounds = nox_test::LongTests() ? 20 : 4;
    std::srand(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const DWORD pid = Start(ManagedArgs());
        ASSERT_TRUE(WaitForPipe()) << LogText();
        std::unique_ptr<plat::PipeClient> client;
        ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client));
        const wchar_t* command = round % 2 ? L"102" : L"101";
        const std::string request = plat::ToUtf16LeBytes(
            std::wstring(
                L"<?xml version=\"1.0\"?><Message><Header><Id>K</Id><Source>UI</Source><Type>UICommand"
                L"</Type><Length>300</Length><Flags>1</Flags><SequenceNumber>1</SequenceNumber><Command Id=\"") +
            command + L"\"/></Header><Body><Product Name=\"Nox Common\"/></Body></Message>");
        ASSERT_EQ(0u, client->Write(request.data(), request.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 400));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        EXPECT_EQ(128 + SIGKILL, Wait(pid, 30000));
        for (const char* f : {"AlreadyDownloadedUpdateInfo.xml", "Status.xml"})
            if (plat::PathExists(plat::FromUtf8(kFolder + f))) {
                EXPECT_EQ(0, nox_test::RunXmllint(kFolder + f)) << f;
            }
    }
    // And once more it serves, as the only instance.
    const DWORD last = Start(ManagedArgs());
    ASSERT_TRUE(WaitForPipe());
    std::unique_ptr<plat::PipeClient> client;
    ASSERT_EQ(0u, plat::PipeClient::Open(pipe_, &client));
    const std::string quit = plat::ToUtf16LeBytes(L"<Message><Header><Command Id=\"199\"/></Header></Message>");
    ASSERT_EQ(0u, client->Write(quit.data(), quit.size()));
    EXPECT_EQ(0, Wait(last, 30000));
}

// The program on the road: the home of the road tests (two products on the
// loopback update server, the stored account) as an installation leaves it
// in the program's folder; the program makes the rest.
class RoadProgram : public service_test::RoadHome, protected Managed {
protected:
    void SetUp() override {
        RoadHome::SetUp();
        if (IsSkipped()) return;
        if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
        Remove();
        for (const char* f : {"PMProductCodes.xml", "PMClient.xml", "PMSettings.INI"})
            std::filesystem::copy_file(patch_test::KroHost() + f, kFolder + f,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        Remove();
        RoadHome::TearDown();
    }
    // Every information and status file parses, and every package one of
    // them records as downloaded is the published file (its bytes, its
    // Checksum): nothing is recorded that was not verified.
    void ExpectSoundFiles(const std::map<std::wstring, std::string>& published) const {
        for (const char* below : {"", "Common/", "PYX/"})
            for (const char* name : {"AvailableUpdateInfo.xml", "AlreadyDownloadedUpdateInfo.xml", "Status.xml"}) {
                const std::string file = kFolder + below + name;
                if (::access(file.c_str(), F_OK) == 0) {
                    EXPECT_EQ(0, nox_test::RunXmllint(file)) << file;
                }
            }
        for (const char* name : {"Common/AlreadyDownloadedUpdateInfo.xml", "Common/Status.xml"}) {
            XmlRef<IXMLDOMDocument> document(XmlLoadFromFile(plat::FromUtf8(kFolder + name).c_str()));
            for (int n = 1; document; ++n) {
                const std::wstring query = L"(//Package)[" + std::to_wstring(n) + L"]";
                XmlRef<IXMLDOMNode> package(XmlSelectSingleNode(document.get(), query.c_str()));
                if (!package) break;
                std::wstring id, status, location;
                XmlGetAttributeString(package.get(), L"Id", &id);
                XmlRef<IXMLDOMElement> statusNode(XmlGetChildElementByName(package.get(), L"DownloadStatus"));
                XmlRef<IXMLDOMElement> where(XmlGetChildElementByName(package.get(), L"Downloadedlocation"));
                if (statusNode) XmlGetElementString(statusNode.get(), &status);
                if (where) XmlGetElementString(where.get(), &location);
                if (status != L"1") continue;
                SCOPED_TRACE(std::string(name) + " " + plat::ToUtf8(id));
                const auto bytes = published.find(id);
                ASSERT_NE(published.end(), bytes);
                std::string host;
                ASSERT_EQ(0u, plat::MapPath(location, &host));
                const std::string found = nox_test::ReadHostFile(host);
                EXPECT_TRUE(found == bytes->second)
                    << host << ": " << found.size() << " bytes, not the " << bytes->second.size() << " published";
            }
        }
    }
    // Sends each request and reads its answer, until the pipe breaks: the
    // answers' last messages.
    std::vector<std::wstring> Ask(const std::vector<std::wstring>& requests) const {
        std::vector<std::wstring> last;
        std::unique_ptr<plat::PipeClient> client;
        if (plat::PipeClient::Open(pipe_, &client) != 0) return last;
        for (const std::wstring& request : requests) {
            const std::string bytes = plat::ToUtf16LeBytes(request);
            if (client->Write(bytes.data(), bytes.size()) != 0) return last;
            std::string raw;
            for (;;) {
                if (client->Read(&raw, 60000) != 0) return last;
                const std::wstring text =
                    plat::FromU16Field(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
                if (service_test::At(text, L"/Message/Header/Flags") == L"1") {
                    last.push_back(text);
                    break;
                }
            }
        }
        return last;
    }
};

// Killed at random points of its checks and downloads from the loopback
// server, and started again each time, the update manager never leaves a
// package recorded as downloaded that is not the verified published file,
// and its files parse; afterwards the road downloads and records as ever.
TEST_F(RoadProgram, KilledWhileItChecksAndDownloadsItRecordsNothingUnverified) {
    using service_test::kCommon;
    // One package (a release keeps one downloaded package, the last one),
    // big enough that kills land in its transfer and its checks too.
    patch_test::PublishedPackage a;
    ASSERT_TRUE(server_->PublishPackage(kCommon.folder, "Kill_a.exe", std::string(4 << 20, 'a'),
                                        patch_test::Signer::Maker, &a, &why_))
        << why_;
    const std::string xml =
        patch_test::DescriptionXml(kCommon.name, {{"1", "0", "0", {patch_test::SpecOf(a, "KA", 5)}}});
    ASSERT_TRUE(server_->PublishDescription(kCommon.folder, xml, patch_test::Signer::Maker, 1767225600, &why_)) << why_;
    const std::map<std::wstring, std::string> published = {{L"KA", a.bytes}};
    const std::wstring name = plat::FromUtf8(kCommon.name);
    const std::wstring check = service_test::Request(L"K-1", {name});
    std::wstring download = service_test::Request(L"K-2", {name}, L"UICommand", L"102");
    download.replace(download.find(L"ServicePack=\"0\"/>"), 17, L"ServicePack=\"0\"><Package Id=\"KA\"/></Release>");

    const int points = nox_test::LongTests() ? 20 : 4;
    std::mt19937 random(51);
    int killedWhileAsked = 0;
    for (int point = 0; point < points; ++point) {
        SCOPED_TRACE("point " + std::to_string(point));
        const DWORD pid = Start(ManagedArgs());
        ASSERT_TRUE(WaitForPipe()) << LogText();
        const auto delay = std::chrono::milliseconds(random() % 2500);
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        });
        if (Ask({check, download}).size() < 2) ++killedWhileAsked;
        killer.join();
        EXPECT_EQ(128 + SIGKILL, Wait(pid, 30000));
        (void)RevertToSelf();
        ExpectSoundFiles(published);
    }
    EXPECT_GT(killedWhileAsked, 0) << "no kill landed in a request";

    // Started once more it serves as the only instance, and the road ends
    // with the package downloaded (now or before) and the record verified.
    const DWORD pid = Start(ManagedArgs());
    ASSERT_TRUE(WaitForPipe()) << LogText();
    ASSERT_EQ(2u, Ask({check, download}).size()) << LogText();
    Quit(pid);
    ExpectSoundFiles(published);
    EXPECT_TRUE(a.bytes == nox_test::ReadHostFile(updates_ + "/QorAppUpdates/" + kCommon.folder + "/" + a.update));
    EXPECT_NE(std::string::npos, nox_test::ReadHostFile(kFolder + "Common/AlreadyDownloadedUpdateInfo.xml")
                                     .find("<DownloadStatus>1</DownloadStatus>"));
    server_->Unpublish(kCommon.folder, a.update);
}

// The program started by hand: with a limit of descriptors and another data
// root (an alias of this process's, so that both see one registry and one
// home), which plat::StartProcess does not give.
pid_t StartWith(const std::vector<std::wstring>& args, rlim_t descriptors, const std::string& dataRoot) {
    const std::string program = kFolder + "UpdateService";
    std::vector<std::string> words{program};
    for (const std::wstring& a : args) words.push_back(plat::ToUtf8(a));
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (descriptors) {
        rlimit limit{descriptors, descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
    }
    if (!dataRoot.empty()) ::setenv("NOX_DATA_ROOT", dataRoot.c_str(), 1);
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
}

// The processor time a process has used so far (all its threads), in ms.
long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::wstring Text(const std::string& raw) {
    return plat::FromU16Field(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
}

// The road through the program itself, its clients real sockets of this
// process.
class PipeProgram : public RoadProgram {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)Wait(static_cast<DWORD>(pid_), 30000);
        }
        RoadProgram::TearDown();
    }
    std::unique_ptr<plat::PipeClient> Client() const {
        std::unique_ptr<plat::PipeClient> client;
        EXPECT_EQ(0u, plat::PipeClient::Open(pipe_, &client));
        return client;
    }
    static bool Send(plat::PipeClient* client, const std::wstring& text) {
        const std::string bytes = plat::ToUtf16LeBytes(text);
        return client && client->Write(bytes.data(), bytes.size()) == 0;
    }
    // Asks again (with ids prefix-1, -2, ...) while the update manager is
    // busy, until one request is answered whole: its messages, every message
    // the client got on the way added to *all.
    static std::vector<std::wstring> AskUntilAnswered(plat::PipeClient* client, const std::wstring& prefix,
                                                      const std::wstring& product, std::vector<std::wstring>* all) {
        std::vector<std::wstring> answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (int k = 1; std::chrono::steady_clock::now() < until; ++k) {
            const std::wstring id = prefix + L"-" + std::to_wstring(k);
            if (!Send(client, service_test::Request(id, {product}))) return answer;
            answer.clear();
            std::string raw;
            while (client->Read(&raw, 4000) == 0) {
                const std::wstring m = Text(raw);
                all->push_back(m);
                if (service_test::At(m, L"/Message/Header/Id") != id) continue;
                answer.push_back(m);
                if (service_test::At(m, L"/Message/Header/Flags") == L"1") return answer;
            }
        }
        return {};
    }
    // A new client's check is answered whole in one message with the
    // packages; then the update manager is ended.
    void ExpectAnsweredAndQuit(const wchar_t* prefix, const std::wstring& product, int packages) {
        auto client = Client();
        std::vector<std::wstring> all;
        const std::vector<std::wstring> answer = AskUntilAnswered(client.get(), prefix, product, &all);
        ASSERT_EQ(1u, answer.size()) << LogText();
        EXPECT_EQ(packages, service_test::Packages(answer[0]));
        Quit(static_cast<DWORD>(pid_));
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// Two clients at once: the first hangs up in the middle of its check's
// answer (three messages a second apart), the second connects and asks
// meanwhile. Neither ever gets a message of the other's request, a client
// that asks nothing gets nothing, and each request that was run is answered
// whole to its own client.
TEST_F(PipeProgram, EachClientGetsOnlyItsOwnAnswers) {
    Publish(service_test::kCommon, 40);
    const std::wstring product = plat::FromUtf8(service_test::kCommon.name);
    pid_ = StartWith(ManagedArgs(), 0, "");
    ASSERT_TRUE(WaitForPipe()) << LogText();
    auto silent = Client();
    auto a = Client();
    ASSERT_TRUE(Send(a.get(), service_test::Request(L"A-1", {product})));
    std::string raw;
    ASSERT_EQ(0u, a->Read(&raw, 60000)) << LogText();
    EXPECT_EQ(L"A-1", service_test::At(Text(raw), L"/Message/Header/Id"));
    EXPECT_EQ(L"0", service_test::At(Text(raw), L"/Message/Header/Flags")) << "the first of three";
    a.reset();  // hangs up with two messages still to come
    auto b = Client();
    ASSERT_TRUE(Send(b.get(), L"<Message><Header><Command Id=\"101\"/></Header></Message>"));
    std::vector<std::wstring> all;
    const std::vector<std::wstring> answer = AskUntilAnswered(b.get(), L"B", product, &all);
    ASSERT_EQ(3u, answer.size()) << LogText();
    for (const std::wstring& m : all)
        EXPECT_EQ(0u, service_test::At(m, L"/Message/Header/Id").rfind(L"B-", 0)) << plat::ToUtf8(m.substr(0, 300));
    EXPECT_EQ(
        40, service_test::Packages(answer[0]) + service_test::Packages(answer[1]) + service_test::Packages(answer[2]));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), silent->Read(&raw, 200)) << "a client that asked nothing";
    Quit(static_cast<DWORD>(pid_));
    pid_ = -1;
}

// Under a limit of 256 descriptors, 300 idle connections (as many as the
// update manager and its backlog take) neither make it spin nor stop it: it
// uses under 5 % of a core while they are held, and answers a new client
// once they are closed.
TEST_F(PipeProgram, IdleConnectionsPastTheDescriptorLimitNeitherSpinNorStopIt) {
    Publish(service_test::kCommon, 1);
    const std::wstring product = plat::FromUtf8(service_test::kCommon.name);
    rlimit own{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_cur < 400) GTEST_SKIP() << "needs 400 descriptors for its clients";
    pid_ = StartWith(ManagedArgs(), 256, "");
    ASSERT_TRUE(WaitForPipe()) << LogText();
    // Its start-up done (it needs descriptors of its own).
    for (int i = 0; i < 1500 && LogText().find("Waiting AppManagerThread to Exit") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string path = plat::PipeHostPath(pipe_);
    // Connected as fast as it accepts, until 300 are in or no more get in
    // (its descriptors are gone and its backlog is full) for two seconds.
    std::vector<plat::UniqueFd> idle;
    auto progress = std::chrono::steady_clock::now();
    while (idle.size() < 300 && std::chrono::steady_clock::now() - progress < std::chrono::seconds(2)) {
        plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (plat::ConnectLocalSocket(fd.Get(), path) == 0) {
            idle.push_back(std::move(fd));
            progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_GT(idle.size(), 200u);
    // Its descriptors are spent (its log cannot even be opened now).
    size_t open = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
        ++open;
    EXPECT_GE(open, 250u);
    const long before = CpuMs(pid_);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long spent = CpuMs(pid_) - before;
    const long wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(spent * 20, wall) << spent << " ms of processor time in " << wall << " ms";
    int status = 0;
    ASSERT_EQ(0, ::waitpid(pid_, &status, WNOHANG)) << "it ended with " << status;
    idle.clear();
    ExpectAnsweredAndQuit(L"N", product, 1);
}

// With a data root of 200 characters (longer than a socket address) the
// update manager serves its pipe: a check is answered.
TEST_F(PipeProgram, ADataRootOf200CharactersServes) {
    Publish(service_test::kCommon, 2);
    const std::wstring product = plat::FromUtf8(service_test::kCommon.name);
    // An alias of this process's data root: a path of 200 characters whose
    // last component links to it.
    const std::string base = "/tmp/nox-long-root-" + std::to_string(::getpid());
    std::string folder = base;
    while (folder.size() + 1 + 40 + 5 < 200) folder += "/" + std::string(40, 'r');
    folder += "/" + std::string(200 - folder.size() - 6, 'p');
    std::filesystem::create_directories(folder);
    const std::string root = folder + "/root";
    ASSERT_EQ(200u, root.size());
    std::filesystem::create_directory_symlink(nox_test::TestDataRoot(), root);
    struct RemoveAlias {
        std::string base;
        ~RemoveAlias() {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
        }
    } removeAlias{base};
    // Its activity records reach a web service's mailslot through the long root too.
    plat::MailslotReader activity;
    ASSERT_EQ(0u, activity.Create(L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05"));
    pid_ = StartWith(ManagedArgs(), 0, root);
    ASSERT_TRUE(WaitForPipe()) << LogText();
    ExpectAnsweredAndQuit(L"L", product, 2);
    std::string record;
    EXPECT_EQ(0u, activity.Read(&record, 4096, 5000)) << "an activity record of the check";
}

// A check whose signed description cannot be used (cut, with a document type
// declaration, over 64 MB: the last in the long form only) is answered at
// once with a failed job status, as an unsigned one is.
TEST_F(PipeProgram, AnUnusableSignedDescriptionIsAnsweredWithAFailure) {
    const std::wstring product = plat::FromUtf8(service_test::kCommon.name);
    patch_test::PackageSpec spec;
    spec.id = "PKGU";
    spec.update = "Fix_u.exe";
    spec.checksum = "0123456789abcdef0123456789abcdef";
    spec.sizeKb = 1;
    spec.version = 1;
    const std::string xml = patch_test::DescriptionXml(service_test::kCommon.name, {{"1", "0", "0", {spec}}});
    struct Case {
        const char* what;
        std::string text;
        patch_test::Signer signer;
    };
    std::vector<Case> cases = {
        {"unsigned", xml, patch_test::Signer::None},
        {"cut", xml.substr(0, xml.size() / 2), patch_test::Signer::Maker},
        {"document type", "<!DOCTYPE Products [<!ENTITY e \"x\">]>" + xml.substr(xml.find("?>") + 2),
         patch_test::Signer::Maker},
    };
    if (nox_test::LongTests()) {
        std::string big = xml;
        big.insert(big.rfind("</"), "<!--" + std::string(65u << 20, 'x') + "-->");
        cases.push_back({"over 64 MB", big, patch_test::Signer::Maker});
    }
    pid_ = StartWith(ManagedArgs(), 0, "");
    ASSERT_TRUE(WaitForPipe()) << LogText();
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_->PublishDescription(service_test::kCommon.folder, c.text, c.signer,
                                                1767225600 + static_cast<time_t>(n) * 86400, &why_))
            << why_;
        auto client = Client();
        ASSERT_TRUE(Send(client.get(), service_test::Request(L"U-" + std::to_wstring(n), {product})));
        const auto asked = std::chrono::steady_clock::now();
        std::wstring failed;
        std::string raw;
        while (failed.empty() && client->Read(&raw, 30000) == 0) {
            const std::wstring m = Text(raw);
            if (service_test::At(m, L"/Message/Header/Type") == L"BackEnd Message" &&
                service_test::At(m, L"/Message/Body/JobStatus") == L"Failed")
                failed = m;
        }
        ASSERT_FALSE(failed.empty()) << LogText();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
        // The rest of this request's answer, until the update manager is quiet.
        while (client->Read(&raw, 3000) == 0) {
        }
    }
    Quit(static_cast<DWORD>(pid_));
    pid_ = -1;
}

}  // namespace
