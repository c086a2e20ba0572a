// Message pipes across real processes: a server, clients in forked children,
// one message per write, a missing server, bad names and a server that died.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Errors.h"
#include "KernelObjects.h"
#include "Pipes.h"
#include "TestSupport.h"

namespace {

TEST(PipesTest, MessagesCrossProcessesWhole) {
    std::unique_ptr<plat::PipeServer> server;
    ASSERT_EQ(0u, plat::PipeServer::Create(L"\\\\.\\pipe\\job-17", &server));
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = nox_test::RunInChild([child] {
            std::unique_ptr<plat::PipeClient> client;
            if (plat::PipeClient::Open(L"\\\\.\\pipe\\job-17", &client)) return 1;
            const std::string first(16, static_cast<char>('a' + child)), second(3000, 'z');
            return client->Write(first.data(), first.size()) || client->Write(second.data(), second.size()) ? 2 : 0;
        });
        std::string m;
        ASSERT_EQ(0u, server->Read(&m, 10000));
        EXPECT_EQ(std::string(16, static_cast<char>('a' + child)), m);
        ASSERT_EQ(0u, server->Read(&m, 10000));
        EXPECT_EQ(3000u, m.size());
        EXPECT_EQ(0, nox_test::WaitChild(pid));
    }
    std::string m;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), server->Read(&m, 20));
    std::unique_ptr<plat::PipeServer> second;
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), plat::PipeServer::Create(L"job-17", &second));
    struct stat st;
    ASSERT_EQ(0, ::stat((nox_test::TestDataRoot() + "/pipes").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << "the pipes folder is the owner's alone";
}

TEST(PipesTest, AServerAnswersOneClientWhoseProcessItKnows) {
    std::unique_ptr<plat::PipeServer> server;
    ASSERT_EQ(0u, plat::PipeServer::Create(L"\\\\.\\pipe\\answer-1", &server));
    DWORD peer = 0;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), server->Accept(20, &peer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), server->WriteMessage("x", 1));
    // The client connects before the server waits: it still counts.
    nox_test::SignalPipe connected;
    const pid_t pid = nox_test::RunInChild([&connected] {
        std::unique_ptr<plat::PipeClient> client;
        if (plat::PipeClient::Open(L"answer-1", &client)) return 1;
        connected.Send();
        std::string m;
        if (client->Read(&m, 10000)) return 2;
        if (m != std::string(1024, 'k')) return 3;
        return client->Read(&m, 10000) == ERROR_BROKEN_PIPE ? 0 : 4;
    });
    connected.Receive();
    ASSERT_EQ(0u, server->Accept(10000, &peer));
    EXPECT_EQ(static_cast<DWORD>(pid), peer);
    const std::string block(1024, 'k');
    EXPECT_EQ(0u, server->WriteMessage(block.data(), block.size()));
    server->Disconnect();
    EXPECT_EQ(0, nox_test::WaitChild(pid));
}

TEST(PipesTest, MissingServerBadNamesAndALeftOverSocket) {
    std::unique_ptr<plat::PipeClient> client;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::PipeClient::Open(L"\\\\.\\pipe\\nobody", &client));
    for (const wchar_t* bad : {L"", L"..", L"a/b", L"\\\\.\\pipe\\a\\b", L"\\\\.\\pipe\\.."}) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), plat::PipeClient::Open(bad, &client)) << bad;
        std::unique_ptr<plat::PipeServer> server;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), plat::PipeServer::Create(bad, &server)) << bad;
    }
    // A server killed without cleaning up leaves its socket file: the next one takes the name.
    const pid_t pid = nox_test::RunInChild([] {
        std::unique_ptr<plat::PipeServer> server;
        if (plat::PipeServer::Create(L"left-over", &server)) return 1;
        std::_Exit(0);
    });
    ASSERT_EQ(0, nox_test::WaitChild(pid));
    std::unique_ptr<plat::PipeServer> server;
    EXPECT_EQ(0u, plat::PipeServer::Create(L"left-over", &server));
}

}  // namespace

namespace {

using Kind = plat::PipeInstances::Event::Kind;

TEST(PipesTest, InstancesKeepEachConnectionApart) {
    const std::wstring name = L"\\\\.\\PIPE\\instances-" + std::to_wstring(::getpid());
    std::unique_ptr<plat::PipeInstances> server;
    ASSERT_EQ(0u, plat::PipeInstances::Create(name, 8, &server));
    std::unique_ptr<plat::PipeClient> a, b;
    ASSERT_EQ(0u, plat::PipeClient::Open(name, &a));
    ASSERT_EQ(0u, plat::PipeClient::Open(name, &b));
    plat::PipeInstances::Event e;
    ASSERT_EQ(0u, server->Next(&e, 5000));
    ASSERT_EQ(Kind::kConnected, e.kind);
    EXPECT_EQ(::geteuid(), e.peerUid);
    EXPECT_EQ(static_cast<uint32_t>(::getpid()), e.peerPid);
    const uint64_t first = e.connection;
    ASSERT_EQ(0u, server->Next(&e, 5000));
    ASSERT_EQ(Kind::kConnected, e.kind);
    const uint64_t second = e.connection;
    EXPECT_NE(first, second);

    // Each message names its connection; a longer one comes cut with its length.
    ASSERT_EQ(0u, b->Write("from-b", 6));
    ASSERT_EQ(0u, server->Next(&e, 5000));
    EXPECT_EQ(Kind::kMessage, e.kind);
    EXPECT_EQ(second, e.connection);
    EXPECT_EQ("from-b", e.bytes);
    ASSERT_EQ(0u, a->Write("0123456789", 10));
    ASSERT_EQ(0u, server->Next(&e, 5000));
    EXPECT_EQ(first, e.connection);
    EXPECT_EQ("01234567", e.bytes);
    EXPECT_EQ(10u, e.length);
    ASSERT_EQ(0u, a->Write("", 0));
    ASSERT_EQ(0u, server->Next(&e, 5000));
    EXPECT_EQ(Kind::kMessage, e.kind);
    EXPECT_EQ(0u, e.length);

    // Writes from another thread reach their connection alone.
    std::thread writer([&] { EXPECT_EQ(0u, server->Write(second, "reply", 5)); });
    writer.join();
    std::string reply;
    ASSERT_EQ(0u, b->Read(&reply, 5000));
    EXPECT_EQ("reply", reply);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), a->Read(&reply, 100));

    // A dropped connection hears the end; a closed client is reported.
    server->Disconnect(first);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), a->Read(&reply, 5000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), server->Write(first, "x", 1));
    b.reset();
    ASSERT_EQ(0u, server->Next(&e, 5000));
    EXPECT_EQ(Kind::kClosed, e.kind);
    EXPECT_EQ(second, e.connection);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), server->Next(&e, 300));
}

}  // namespace
