// Message pipes across real processes: a server, clients in forked children,
// one message per write, a missing server, bad names and a server that died.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Errors.h"
#include "KernelObjects.h"
#include "LocalSockets.h"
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

// A client that reads nothing holds a writer up for the time-out at most:
// once its queue is full the next message is refused, not blocked on.
TEST(PipesTest, AClientThatReadsNothingDoesNotHoldTheWriter) {
    const std::wstring name = L"deaf-" + std::to_wstring(::getpid());
    std::unique_ptr<plat::PipeInstances> server;
    ASSERT_EQ(0u, plat::PipeInstances::Create(name, 64, &server));
    std::unique_ptr<plat::PipeClient> deaf;
    ASSERT_EQ(0u, plat::PipeClient::Open(name, &deaf));
    plat::PipeInstances::Event e;
    ASSERT_EQ(0u, server->Next(&e, 5000));
    const std::string message(32766, 'm');
    DWORD rc = 0;
    int sent = 0;
    for (; sent < 10000 && rc == 0; ++sent) {
        const auto start = std::chrono::steady_clock::now();
        rc = server->Write(e.connection, message.data(), message.size(), 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), rc) << sent << " messages";
    // What it holds is whole.
    std::string got;
    ASSERT_EQ(0u, deaf->Read(&got, 1000));
    EXPECT_EQ(message, got);
}

// A socket in a folder whose path is far longer than a socket address: the
// server binds through the folder's descriptor, a client written apart
// reaches it by its name relative to the folder (a forked child may chdir),
// and the helper's own connect reaches it too.
TEST(PipesTest, SocketsInAFolderOfAnyLength) {
    std::string folder = nox_test::MakeTempFolder("long");
    while (folder.size() < 220) {
        folder += "/" + std::string(40, 'd');
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    }
    const std::string path = folder + "/answer";
    plat::UniqueFd server(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(0, plat::BindLocalSocket(server.Get(), path));
    ASSERT_EQ(0, ::listen(server.Get(), 4));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the socket is at its own path";
    const pid_t pid = nox_test::RunInChild([&folder] {
        if (::chdir(folder.c_str()) != 0) return 1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "answer");
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
        return ::send(fd, "apart", 5, 0) == 5 ? 0 : 3;
    });
    plat::UniqueFd apart(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(apart);
    char buffer[16] = {};
    EXPECT_EQ(5, ::recv(apart.Get(), buffer, sizeof buffer, 0));
    EXPECT_STREQ("apart", buffer);
    EXPECT_EQ(0, nox_test::WaitChild(pid));

    plat::UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, plat::ConnectLocalSocket(client.Get(), path));
    plat::UniqueFd other(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    EXPECT_EQ(ENOENT, plat::ConnectLocalSocket(other.Get(), folder + "/nobody"));
    EXPECT_EQ(ENAMETOOLONG, plat::BindLocalSocket(other.Get(), folder + "/" + std::string(100, 'n')));
    EXPECT_FALSE(plat::LocalSocketNameFits(std::string(100, 'n')));
    EXPECT_TRUE(plat::LocalSocketNameFits("2017e665-f14c-70f8-ae8b-b7df2cbdeb3d"));
}

// A server out of descriptors, with clients still knocking, neither spins
// nor stops: it reports the failed accept, pauses (well under 5 % of a core
// while the clients wait), and takes a new client once descriptors are free.
TEST(PipesTest, InstancesOutOfDescriptorsPauseAndServeLater) {
    const std::wstring name = L"backoff-" + std::to_wstring(::getpid());
    nox_test::SignalPipe ready, measured;
    const pid_t pid = nox_test::RunInChild([&] {
        rlimit limit{32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        std::unique_ptr<plat::PipeInstances> server;
        if (plat::PipeInstances::Create(name, 64, &server)) return 2;
        ready.Send();
        int failures = 0;
        plat::PipeInstances::Event e;
        auto cpuMs = [] {
            rusage use{};
            ::getrusage(RUSAGE_SELF, &use);
            return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
                   (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
        };
        // Until the first failed accept, then two seconds held.
        const auto start = std::chrono::steady_clock::now();
        while (failures == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            if (const DWORD rc = server->Next(&e, 100); rc != 0 && rc != WAIT_TIMEOUT) ++failures;
        if (failures == 0) return 3;
        const long before = cpuMs();
        const auto held = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - held < std::chrono::seconds(2)) (void)server->Next(&e, 100);
        const long spent = cpuMs() - before;
        measured.Send();
        if (spent > 100) return 4;
        // The clients go: the new one's message comes through.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until)
            if (server->Next(&e, 100) == 0 && e.kind == plat::PipeInstances::Event::Kind::kMessage && e.bytes == "late")
                return 0;
        return 5;
    });
    ready.CloseWriteEnd();
    measured.CloseWriteEnd();
    ASSERT_TRUE(ready.Receive());
    const std::string path = plat::PipeHostPath(name);
    // Connected as fast as the server accepts, until 80 are in or no more
    // get in (its descriptors are gone, its backlog full) for a second.
    std::vector<plat::UniqueFd> idle;
    auto progress = std::chrono::steady_clock::now();
    while (idle.size() < 80 && std::chrono::steady_clock::now() - progress < std::chrono::seconds(1)) {
        plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (plat::ConnectLocalSocket(fd.Get(), path) == 0) {
            idle.push_back(std::move(fd));
            progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_GT(idle.size(), 32u) << "more clients than the server's descriptors";
    ASSERT_TRUE(measured.Receive()) << "the child ended with " << nox_test::WaitChild(pid);
    idle.clear();
    std::unique_ptr<plat::PipeClient> late;
    for (int i = 0; i < 100 && plat::PipeClient::Open(name, &late) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(late);
    ASSERT_EQ(0u, late->Write("late", 4));
    EXPECT_EQ(0, nox_test::WaitChild(pid))
        << "3: no failed accept reported, 4: it spun, 5: the new client was not heard";
}

}  // namespace
