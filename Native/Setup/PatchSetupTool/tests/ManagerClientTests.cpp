// The update manager pipe client: the request it builds, the installation
// version rules, the exchange against a scripted pipe peer (a response in
// two messages, unmatched and incomplete documents, a read time-out), the
// running and busy mutexes held by another process, and the first request
// id of a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "HomeFixture.h"
#include "KernelObjects.h"
#include "ManagerClient.h"
#include "Module.h"
#include "PatchStatus.h"
#include "Pipes.h"
#include "ScriptedServices.h"
#include "SignedImages.h"
#include "SystemInfo.h"
#include "XmlDom.h"

namespace {

using namespace patchsetup;

class Client : public patchsetup_test::Home {
protected:
    void SetUp() override {
        Home::SetUp();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWebServerKey);
        SetVersion(L"16.5.843");
        pipe_ = L"\\\\.\\PIPE\\client-" + std::to_wstring(::getpid());
    }
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        Home::TearDown();
    }
    static std::string Bytes(const std::wstring& text) { return plat::ToUtf16LeBytes(text); }
    static std::wstring Response(const std::wstring& id, const wchar_t* returnMessage = L"",
                                 const wchar_t* type = L"UICommand") {
        return L"<?xml version=\"1.0\"?><Message><Header><Id>" + id + L"</Id><Type>" + type + L"</Type>" +
               (returnMessage ? std::wstring(L"<ReturnMessage>") + returnMessage + L"</ReturnMessage>" : L"") +
               L"</Header></Message>";
    }
    // A peer that reads one request and answers with the messages script
    // makes of its id.
    void Peer(std::function<std::vector<std::string>(const std::wstring& id)> script) {
        std::unique_ptr<plat::PipeServer> server;
        ASSERT_EQ(0u, plat::PipeServer::Create(pipe_, &server));
        peer_ = std::thread([server = std::move(server), script] {
            std::string message;
            if (server->Read(&message, 30000) != 0) return;
            const std::wstring request = plat::FromUtf16LeBytes(message.data(), message.size());
            const size_t b = request.find(L"<Id>") + 4;
            for (const std::string& m : script(request.substr(b, request.find(L"</Id>") - b)))
                (void)server->WriteMessage(m.data(), m.size());
            (void)server->Read(&message, 300);  // while the client reads
        });
    }
    int Exchange(std::wstring* returnMessage, DWORD timeoutMs = 30000) {
        std::unique_ptr<plat::PipeClient> pipe = OpenManagerPipe(pipe_, Peer::kUpdateManager);
        EXPECT_TRUE(pipe);
        const std::wstring id = MakeRequestId();
        std::wstring request;
        EXPECT_EQ(0, BuildUpdateRequest(id, kCommandCheck, updt::kProductReporting, &request));
        return ExchangeRequest(pipe.get(), id, request, returnMessage, timeoutMs);
    }
    std::wstring pipe_;
    std::thread peer_;
};

TEST_F(Client, TheRequestItBuilds) {
    std::wstring request;
    ASSERT_EQ(0, BuildUpdateRequest(L"UICommand_7", kCommandCheck, updt::kProductPyx, &request));
    EXPECT_EQ(0u, request.find(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Message><Header><Id>UICommand_7</Id>"));
    plat::xml::DocPtr doc = updt::LoadXmlText(request);
    ASSERT_TRUE(doc);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    auto text = [&](const wchar_t* path) {
        std::wstring t;
        xmlNode* n = updt::SelectNode(root, path);
        if (n) updt::ReadNodeText(n, 1024, &t);
        return t;
    };
    auto attribute = [&](const wchar_t* path, const wchar_t* name) {
        std::wstring t;
        xmlNode* n = updt::SelectNode(root, path);
        if (n) updt::GetAttributeText(n, name, &t);
        return t;
    };
    EXPECT_EQ(plat::GetComputerName(true), text(L"/Message/Header/Source"));
    EXPECT_EQ(L"UICommand", text(L"/Message/Header/Type"));
    EXPECT_EQ(L"1", text(L"/Message/Header/Flags"));
    EXPECT_EQ(L"1", text(L"/Message/Header/SequenceNumber"));
    EXPECT_EQ(L"101", attribute(L"/Message/Header/Command", L"Id"));
    EXPECT_EQ(updt::ProductRequestName(updt::kProductPyx), attribute(L"/Message/Body/Product", L"Name"));
    EXPECT_EQ(L"16", attribute(L"/Message/Body/Product/Release", L"MajorVersion"));
    EXPECT_EQ(L"5", attribute(L"/Message/Body/Product/Release", L"MinorVersion"));
    EXPECT_EQ(L"", attribute(L"/Message/Body/Product/Release", L"ServicePack"));
    // The length: the text of the request with "1000" and a terminator, plus its own digits.
    const size_t withPlaceholder = request.size() - text(L"/Message/Header/Length").size() + 4 + 1;
    EXPECT_EQ(std::to_wstring(withPlaceholder + std::to_wstring(withPlaceholder).size()),
              text(L"/Message/Header/Length"));
}

TEST_F(Client, TheInstallationVersionAsATable) {
    const struct {
        const wchar_t* version;
        DWORD type;
        int rc;
        DWORD major, minor;
    } rows[] = {
        {L"16.5.843", REG_SZ, 0, 16, 5},    {L"16.5.843.2", REG_EXPAND_SZ, 0, 16, 5},
        {L".5.1", REG_SZ, 0, 0, 5},         {L"16.5", REG_SZ, 1, 0, 0},
        {L"16.x.1", REG_SZ, 1, 0, 0},       {L"4294967296.1.1", REG_SZ, 1, 0, 0},
        {L"16.5.1", REG_MULTI_SZ, 1, 0, 0},
    };
    for (const auto& row : rows) {
        SetVersion(row.version, row.type);
        DWORD major = 0, minor = 0;
        EXPECT_EQ(row.rc, GetProductVersion(&major, &minor)) << plat::ToUtf8(row.version);
        if (row.rc == 0) {
            EXPECT_EQ(row.major, major) << plat::ToUtf8(row.version);
            EXPECT_EQ(row.minor, minor) << plat::ToUtf8(row.version);
        }
    }
    SetVersion(L"16.5");
    ClearLog();
    std::wstring request;
    EXPECT_EQ(1, BuildUpdateRequest(L"x", kCommandCheck, updt::kProductPyx, &request));
    EXPECT_TRUE(request.empty());
    EXPECT_NE(std::string::npos, Log().find("[1]:  fail to get product version\r\n"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWebServerKey);
    DWORD major = 0, minor = 0;
    EXPECT_EQ(1, GetProductVersion(&major, &minor));
    EXPECT_NE(std::string::npos, Log().find("[1]:  fail to open registry SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer"));
}

TEST_F(Client, AResponseInTwoMessagesIsCollected) {
    Peer([](const std::wstring& id) {
        const std::string whole = Bytes(L"noise before it " + Response(id, L"Failed: no space"));
        return std::vector<std::string>{whole.substr(0, whole.size() / 2 & ~size_t{1}),
                                        whole.substr(whole.size() / 2 & ~size_t{1})};
    });
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeFound, Exchange(&returnMessage));
    EXPECT_EQ(L"Failed: no space", returnMessage);
    EXPECT_NE(std::string::npos, Log().find("[2]:  send request xml: <?xml version=\"1.0\""));
}

TEST_F(Client, DocumentsThatDoNotMatchAreDroppedAndTheReadsGoOn) {
    Peer([](const std::wstring& id) {
        return std::vector<std::string>{Bytes(Response(L"UICommand_999")), Bytes(Response(id, nullptr)),
                                        Bytes(Response(id, L"", L"Generic")), Bytes(Response(id, L"done"))};
    });
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeFound, Exchange(&returnMessage));
    EXPECT_EQ(L"done", returnMessage);
}

// The job statuses a request's connection receives: the failed one that
// ends a request the update manager could not carry out fails the exchange
// at once with its text logged; the failure of one download, or any other
// status, is read past until the response.
TEST_F(Client, AFailedRequestStatusEndsTheExchangeAndOtherStatusesAreReadPast) {
    auto status = [](const wchar_t* name, const wchar_t* jobStatus, const wchar_t* error) {
        return L"<?xml version=\"1.0\"?><Message><Header><Id>GenericMessage_1000</Id><Type>BackEnd Message</Type>"
               L"<Command Id=\"110\"/></Header><Body><JobName>" +
               std::wstring(name) + L"</JobName><JobId>117</JobId><IsAlert>0</IsAlert><JobStatus>" + jobStatus +
               L"</JobStatus><JobPercent>0</JobPercent><ErrorMessage>" + error + L"</ErrorMessage></Body></Message>";
    };
    const struct {
        const char* name;
        std::wstring first;
        int result;
        const wchar_t* returnMessage;
    } rows[] = {
        {"a download failed", status(L"Download", L"Failed", L"not found"), kExchangeFound, L"done"},
        {"a job is active", status(L"ServiceInternalError", L"Active", L""), kExchangeFound, L"done"},
        // Last: the log keeps its line.
        {"the request failed", status(L"ServiceInternalError", L"Failed", L"internal error 7161"),
         kExchangeRequestFailed, L""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring first = row.first;
        Peer([first](const std::wstring& id) {
            return std::vector<std::string>{Bytes(first), Bytes(Response(id, L"done"))};
        });
        std::wstring returnMessage = L"left";
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(row.result, Exchange(&returnMessage, 20000));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        EXPECT_EQ(row.returnMessage, returnMessage);
        const bool logged =
            Log().find("[1]:  The update manager failed the request: internal error 7161\r\n") != std::string::npos;
        EXPECT_EQ(row.result == kExchangeRequestFailed, logged) << Log();
        peer_.join();
    }
}

TEST_F(Client, AnIdOfOtherCaseMatches) {
    Peer([](const std::wstring& id) { return std::vector<std::string>{Bytes(Response(plat::ToUpper(id)))}; });
    std::wstring returnMessage = L"left";
    EXPECT_EQ(kExchangeFound, Exchange(&returnMessage));
    EXPECT_EQ(L"", returnMessage);
}

TEST_F(Client, NoResponseEndsByTheReadTimeOut) {
    Peer([](const std::wstring&) { return std::vector<std::string>{}; });
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeTimedOut, Exchange(&returnMessage, 200));
    EXPECT_NE(std::string::npos, Log().find("[3]:  time-out when read from named pipe\r\n"));
}

TEST_F(Client, AMessageWithoutADocumentFailsTheExchange) {
    Peer([](const std::wstring&) { return std::vector<std::string>{Bytes(L"<Message/>")}; });
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeNoXml, Exchange(&returnMessage));
    EXPECT_NE(std::string::npos, Log().find("[1]:  Response string is not a valid xml document. length=20\r\n"));
}

TEST_F(Client, AnOversizedResponseFailsTheExchange) {
    Peer([](const std::wstring& id) {
        return std::vector<std::string>{Bytes(Response(id, std::wstring(kMaxResponseChars, L'x').c_str()))};
    });
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeTooLong, Exchange(&returnMessage));
}

// The longest message the update manager sends, 16,383 code units, is read
// whole, in one message or in two; one unit more is too long.
TEST_F(Client, AResponseOfTheManagersLongestMessageIsReadWhole) {
    EXPECT_EQ(16383u, kMaxResponseChars);
    const struct {
        size_t units;
        bool split;
        int result;
    } rows[] = {{16383, false, kExchangeFound},
                {16383, true, kExchangeFound},
                {16384, false, kExchangeTooLong},
                {10240, false, kExchangeFound}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.units) + (row.split ? " in two" : ""));
        Peer([row](const std::wstring& id) {
            // The packages' list in the body fills the message to its length.
            const std::wstring head = L"<?xml version=\"1.0\"?><Message><Header><Id>" + id +
                                      L"</Id><Type>UICommand</Type><ReturnMessage>done</ReturnMessage></Header><Body>";
            const std::wstring tail = L"</Body></Message>";
            const std::wstring text = head + std::wstring(row.units - head.size() - tail.size(), L'p') + tail;
            if (!row.split) return std::vector<std::string>{Bytes(text)};
            return std::vector<std::string>{Bytes(text.substr(0, 9000)), Bytes(text.substr(9000))};
        });
        std::wstring returnMessage;
        EXPECT_EQ(row.result, Exchange(&returnMessage));
        EXPECT_EQ(row.result == kExchangeFound ? L"done" : L"", returnMessage);
        peer_.join();
    }
}

TEST_F(Client, WithoutThePipeTheWriteFails) {
    std::unique_ptr<plat::PipeClient> pipe = OpenManagerPipe(pipe_, Peer::kUpdateManager);
    EXPECT_FALSE(pipe);
    std::wstring returnMessage;
    EXPECT_EQ(kExchangeWriteFailed, ExchangeRequest(pipe.get(), L"UICommand_1", L"<x/>", &returnMessage));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("[1]:  fail to create named pipe, ec=2, wait 1 seconde\r\n")) << log;
    EXPECT_NE(std::string::npos, log.find("[1]:  fail to write to named pipe, 6\r\n")) << log;
}

TEST_F(Client, MutexesHeldByAnotherProcess) {
    plat::testing::TestClock clock;
    plat::IWaitClock* previous = plat::SetWaitClock(&clock);
    const ManagerNames names{pipe_, L"Global\\running-" + std::to_wstring(::getpid()),
                             L"Global\\busy-" + std::to_wstring(::getpid())};
    auto count = [](const std::string& log, const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    // Nothing runs.
    EXPECT_EQ(2, WaitForUpdateManager(names));
    EXPECT_EQ(10u, count(Log(), "[3]:  back-end is not running, wait for one second\r\n"));
    EXPECT_EQ(std::vector<DWORD>(10, 1000), clock.sleeps);

    for (bool busy : {true, false}) {
        ClearLog();
        clock.sleeps.clear();
        nox_test::SignalPipe held, done;
        const pid_t owner = nox_test::RunInChild([&] {
            std::unique_ptr<plat::NamedMutex> running, requests;
            if (plat::NamedMutex::Create(names.runningMutex, true, &running) != 0) return 1;
            if (busy && plat::NamedMutex::Create(names.busyMutex, true, &requests) != 0) return 1;
            held.Send();
            (void)done.Receive();
            return 0;
        });
        held.CloseWriteEnd();
        ASSERT_TRUE(held.Receive());
        EXPECT_EQ(busy ? 2 : 0, WaitForUpdateManager(names));
        EXPECT_EQ(busy ? 10u : 0u, count(Log(), "[3]:  back-end is busy, wait for one second\r\n"));
        EXPECT_EQ(busy ? 10u : 0u, clock.sleeps.size());
        done.Send();
        EXPECT_EQ(0, nox_test::WaitChild(owner));
    }
    plat::SetWaitClock(previous);
}

// A process's first request id, in a process of its own.
TEST(RequestIds, TheFirstOfAProcessIsUICommand_0) {
    if (std::getenv("NOX_FRESH_PROCESS")) {
        EXPECT_EQ(L"UICommand_0", MakeRequestId());
        EXPECT_EQ(L"UICommand_1", MakeRequestId());
        return;
    }
    (void)MakeRequestId();
    ::setenv("NOX_FRESH_PROCESS", "1", 1);
    std::string out;
    const int rc = nox_test::RunProgram(
        {plat::ToUtf8(plat::GetExecutablePath()), "--gtest_filter=RequestIds.TheFirstOfAProcessIsUICommand_0"}, &out);
    ::unsetenv("NOX_FRESH_PROCESS");
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

}  // namespace
