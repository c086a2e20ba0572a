// The HTTP client service against nginx on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Errors.h"
#include "HttpPeers.h"
#include "Process.h"
#include "TestSupport.h"
#include "Text.h"
#include "ThreadMessages.h"
#include "WinHttp.h"

namespace {

// The server starts once per process, on the first call, and the tests share it. A failed start is
// not tried again: its reason is printed once, and each caller gets null and a text to skip with.
nox_test::NginxPeer* Peer(std::string* why) {
    static nox_test::NginxPeer peer;
    static bool started = [] {
        const std::string root = nox_test::MakeTempFolder("www");
        nox_test::WriteHostFile(root + "/small.txt", "hello, nginx\n");
        // 2u << 20 is 2,097,152 bytes, enough for the slow download to be still running when its
        // test closes the request.
        nox_test::WriteHostFile(root + "/large.bin", std::string(2u << 20, 'L'));
        std::string reason;
        const bool ok = peer.Start(root, &reason);
        if (!ok) std::cerr << reason << "\n";
        return ok;
    }();
    if (!started) *why = "nginx could not be started (see above)";
    return started ? &peer : nullptr;
}

struct Request {
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    // Closes the children before their parents. Null handles are passed over, so a request that
    // Open left half made is released too, and a test that closes a handle itself must set it to
    // null.
    ~Request() {
        for (HINTERNET h : {request, connect, session})
            if (h) WinHttpCloseHandle(h);
    }
};

// Stops at the first failure and leaves the handles made so far to the destructor of r. An
// unreachable server does not show here but in WinHttpSendRequest.
bool Open(Request* r, const wchar_t* host, uint16_t port, const wchar_t* object) {
    r->session = WinHttpOpen(L"NoxTest", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!r->session) return false;
    r->connect = WinHttpConnect(r->session, host, port, 0);
    if (!r->connect) return false;
    r->request = WinHttpOpenRequest(r->connect, L"GET", object, nullptr, nullptr, nullptr, WINHTTP_FLAG_REFRESH);
    return r->request != nullptr;
}

// Returns 0 when the query fails, which no HTTP status equals. The number flag makes the answer a
// DWORD instead of text.
DWORD Status(HINTERNET request) {
    DWORD code = 0, size = sizeof code;
    return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code, &size,
                               nullptr)
               ? code
               : 0;
}

}  // namespace

TEST(WinHttp, AnswersHeadersBodyAndRedirects) {
    std::string why;
    nox_test::NginxPeer* peer = Peer(&why);
    if (!peer) GTEST_SKIP() << why;
    // The second name is redirected to the first, and the client follows by itself, so both rounds
    // expect the same final answer.
    for (const wchar_t* object : {L"/small.txt", L"/moved/small.txt"}) {
        Request r;
        ASSERT_TRUE(Open(&r, L"127.0.0.1", peer->Port(), object));
        ASSERT_TRUE(WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, 0, 0));
        ASSERT_TRUE(WinHttpReceiveResponse(r.request, nullptr));
        EXPECT_EQ(200u, Status(r.request));
        DWORD length = 0, size = sizeof length;
        ASSERT_TRUE(WinHttpQueryHeaders(r.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                        &length, &size, nullptr));
        // "hello, nginx" has 12 characters and the line feed makes 13.
        EXPECT_EQ(13u, length);
        SYSTEMTIME modified{};
        // The size is both input and output: the query before left a DWORD's size in it, too small
        // for a SYSTEMTIME.
        size = sizeof modified;
        ASSERT_TRUE(WinHttpQueryHeaders(r.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr,
                                        &modified, &size, nullptr));
        EXPECT_GE(modified.wYear, 2020);
        std::string body;
        // Smaller than the body on purpose: 13 bytes take at least three reads. A successful read
        // of 0 bytes is the end.
        char buffer[5];
        DWORD read = 0;
        while (WinHttpReadData(r.request, buffer, sizeof buffer, &read) && read) body.append(buffer, read);
        EXPECT_EQ("hello, nginx\n", body);
    }
    // An object name is a path: its text cannot reach another part of the URL.
    {
        Request odd;
        ASSERT_TRUE(Open(&odd, L"127.0.0.1", peer->Port(), L"/small.txt?x=1#frag"));
        ASSERT_TRUE(WinHttpSendRequest(odd.request, nullptr, 0, nullptr, 0, 0, 0));
        EXPECT_EQ(404u, Status(odd.request));
    }
    // The log line may be written after the client has its answer, so wait for it, at most 100
    // times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && peer->AccessLog().find("frag") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The characters ?, = and # arrive as %3f, %3d and %23, so the server looked for a file of
    // that whole name and answered 404.
    EXPECT_NE(std::string::npos, peer->AccessLog().find("/small.txt%3fx%3d1%23frag 404")) << peer->AccessLog();
}

TEST(WinHttp, FailuresAreWinHttpErrors) {
    const uint16_t refused = nox_test::FreeLoopbackPort();
    // Gives one of the two names an address. Its row then fails at connecting, while the other
    // fails at the look-up.
    nox_test::WriteHostFile(nox_test::TestDataRoot() + "/resolver/hosts", "127.0.0.1 known.nox.test\n");
    const struct {
        const wchar_t* host;
        uint16_t port;
        DWORD error;
    } rows[] = {{L"127.0.0.1", refused, ERROR_WINHTTP_CANNOT_CONNECT},
                {L"unknown.nox.test", 80, ERROR_WINHTTP_NAME_NOT_RESOLVED},
                {L"known.nox.test", refused, ERROR_WINHTTP_CANNOT_CONNECT}};
    for (const auto& row : rows) {
        Request r;
        ASSERT_TRUE(Open(&r, row.host, row.port, L"/x"));
        EXPECT_FALSE(WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, 0, 0));
        EXPECT_EQ(row.error, GetLastError()) << plat::ToUtf8(row.host);
    }
    (void)std::remove((nox_test::TestDataRoot() + "/resolver/hosts").c_str());
    HINTERNET session = WinHttpOpen(L"NoxTest", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_TRUE(session);
    // Each text is more than a bare host name or less than one, and is refused before any request
    // exists.
    for (const wchar_t* bad : {L"a/b", L"user@host", L"host:80", L""}) {
        EXPECT_EQ(nullptr, WinHttpConnect(session, bad, 80, 0)) << plat::ToUtf8(bad);
        EXPECT_EQ(ERROR_WINHTTP_INVALID_URL, GetLastError());
    }
    WinHttpCloseHandle(session);
}

TEST(WinHttp, AReadBlockedOnASlowServerEndsWhenAnotherThreadClosesTheRequest) {
    std::string why;
    nox_test::NginxPeer* peer = Peer(&why);
    if (!peer) GTEST_SKIP() << why;
    Request r;
    ASSERT_TRUE(Open(&r, L"127.0.0.1", peer->Port(), L"/crawl/large.bin"));
    ASSERT_TRUE(WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, 0, 0));
    std::atomic<DWORD> error{0};
    std::atomic<bool> ended{false};
    // The reader uses its own copy, since this thread sets r.request to null while the reader may
    // still run.
    const HINTERNET request = r.request;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        DWORD read = 0;
        while (WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read) {
        }
        // The last error belongs to the thread, so it must be fetched here and passed on. It is
        // stored before ended is set.
        error = GetLastError();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(ended) << "the read waits for the slow body";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WinHttpCloseHandle(r.request));
    // Keeps the destructor from closing the handle a second time.
    r.request = nullptr;
    reader.join();
    // The close itself must wake the read: waiting for the rest of the slow body would take
    // longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ERROR_WINHTTP_OPERATION_CANCELLED, error.load());
}

TEST(ThreadMessages, AQueueExistsFromTheThreadsFirstMessageCall) {
    std::atomic<DWORD> id{0};
    std::atomic<bool> got{false};
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, 2033, 0, 0));
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
    std::thread worker([&] {
        MSG msg{};
        (void)PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        // Published after the peek has made the queue. The main thread posts as soon as it sees
        // the id, and an earlier post could find no queue.
        id = GetCurrentThreadId();
        ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
        got = msg.message == 2033 && msg.wParam == 7;
        // One message was posted, and GetMessageW took it out.
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    while (!id) std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessageW(id, 2033, 7, 0));
    worker.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(PostThreadMessageW(id, 2033, 0, 0)) << "the queue ends with its thread";
}
