// DHCP's part of proxy discovery: answers of damaged or foreign servers are
// read safely and give nothing, and the whole discovery runs against a real
// DHCP server across a veth pair between two network namespaces (root,
// iproute2 and dnsmasq; skipped without them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Coding.h"
#include "DataRoot.h"
#include "DhcpInform.h"
#include "Errors.h"
#include "LoopbackHttp.h"
#include "NetNamespaces.h"
#include "Registry.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WinHttpProxy.h"

namespace {

// Appends text one byte at a time: GCC 12 at -O3 takes a range insert at the
// end of these vectors for a write past their old end (array-bounds).
void Append(std::vector<uint8_t>& bytes, const std::string& text) {
    bytes.reserve(bytes.size() + text.size());
    for (const char c : text) bytes.push_back(static_cast<uint8_t>(c));
}

const std::vector<uint8_t> kHardware = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kXid = 0x5EEDF00D;
const std::string kUrl = "http://pac.corp.test/proxy.pac";

// A DHCPACK to kXid from kHardware, options added in order.
struct Answer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(240, 0);
    Answer() {
        bytes[0] = 2;
        bytes[1] = 1;
        bytes[2] = 6;
        plat::StoreBe<uint32_t>(bytes.data() + 4, kXid);
        std::copy(kHardware.begin(), kHardware.end(), bytes.begin() + 28);
        const uint8_t cookie[] = {99, 130, 83, 99};
        std::copy(std::begin(cookie), std::end(cookie), bytes.begin() + 236);
    }
    Answer& Option(uint8_t code, const std::string& value) {
        bytes.push_back(code);
        bytes.push_back(uint8_t(value.size()));
        Append(bytes, value);
        return *this;
    }
    Answer& Ack() { return Option(53, std::string(1, '\x05')); }
    Answer& Byte(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    Answer& End() { return Byte(255); }
    // Options written into the file (at 108) or sname (at 44) field.
    Answer& Field(size_t at, size_t room, const std::vector<uint8_t>& options) {
        EXPECT_LE(options.size(), room);
        std::copy(options.begin(), options.end(), bytes.begin() + at);
        return *this;
    }
};

std::vector<uint8_t> FieldOptions(uint8_t code, const std::string& value, bool end = true) {
    std::vector<uint8_t> out = {code, uint8_t(value.size())};
    Append(out, value);
    if (end) out.push_back(255);
    return out;
}

// The URL read from bytes, "" for none; the bytes are copied to a block of
// exactly their size so that any read past the end is caught.
std::string UrlOf(const std::vector<uint8_t>& bytes, uint32_t xid = kXid,
                  const std::vector<uint8_t>& hardware = kHardware) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    std::string url;
    if (!plat::ProxyUrlOfDhcpAnswer({exact.get(), bytes.size()}, xid, hardware, &url)) return "";
    EXPECT_FALSE(url.empty());
    return url;
}

TEST(DhcpAnswer, OnlyAWholeAnswerToOurMessageGivesItsUrl) {
    const std::string longUrl = "http://a.test/" + std::string(plat::kMaxDhcpProxyUrl - 14, 'x');
    auto split = [&](const std::string& url) {  // the long-option form of one value
        Answer a;
        a.Ack();
        for (size_t at = 0; at < url.size(); at += 255) a.Option(252, url.substr(at, 255));
        return a.End().bytes;
    };
    auto changed = [](size_t at, uint8_t value) {
        Answer a;
        a.Ack().Option(252, kUrl).End();
        a.bytes[at] = value;
        return a.bytes;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string url;
    } cases[] = {
        {"plain", Answer().Ack().Option(252, kUrl).End().bytes, kUrl},
        {"pads before and after", Answer().Byte(0).Ack().Byte(0).Option(252, kUrl).End().Byte(0).bytes, kUrl},
        {"NUL counted", Answer().Ack().Option(252, kUrl + '\0').End().bytes, kUrl},
        {"https, any case", Answer().Ack().Option(252, "HTTPS://Pac.Test/x").End().bytes, "HTTPS://Pac.Test/x"},
        {"in two options", Answer().Ack().Option(252, "http://pac.").Option(252, "corp.test/proxy.pac").End().bytes,
         kUrl},
        {"longest", split(longUrl), longUrl},
        {"too long", split(longUrl + "y"), ""},
        {"in the file field", Answer().Field(108, 128, FieldOptions(252, kUrl)).Ack().Option(52, "\x01").End().bytes,
         kUrl},
        {"in the sname field", Answer().Field(44, 64, FieldOptions(252, kUrl)).Ack().Option(52, "\x02").End().bytes,
         kUrl},
        {"options, file, then sname",
         Answer()
             .Field(108, 128, FieldOptions(252, "pac."))
             .Field(44, 64, FieldOptions(252, "corp.test/proxy.pac"))
             .Ack()
             .Option(252, "http://")
             .Option(52, "\x03")
             .End()
             .bytes,
         kUrl},
        {"file field without its end",
         Answer().Field(108, 128, FieldOptions(252, kUrl, false)).Ack().Option(52, "\x01").End().bytes, ""},
        {"file field option past its end",
         Answer().Field(108, 128, {252, 200, 'h'}).Ack().Option(52, "\x01").End().bytes, ""},
        {"overload of no field", Answer().Ack().Option(252, kUrl).Option(52, "\x04").End().bytes, ""},
        {"no option 252", Answer().Ack().Option(15, "corp.test").End().bytes, ""},
        {"empty option 252", Answer().Ack().Option(252, "").End().bytes, ""},
        {"only NULs", Answer().Ack().Option(252, std::string(3, '\0')).End().bytes, ""},
        {"a NAK", Answer().Option(53, "\x06").Option(252, kUrl).End().bytes, ""},
        {"an offer", Answer().Option(53, "\x02").Option(252, kUrl).End().bytes, ""},
        {"no message type", Answer().Option(252, kUrl).End().bytes, ""},
        {"no end option", Answer().Ack().Option(252, kUrl).bytes, ""},
        {"option past the end", Answer().Ack().Option(252, kUrl).Byte(12).Byte(40).Byte('x').bytes, ""},
        {"length byte missing", Answer().Ack().Option(252, kUrl).Byte(12).bytes, ""},
        {"a request", changed(0, 1), ""},
        {"other transaction", changed(7, 0x0E), ""},
        {"other hardware", changed(33, 0x56), ""},
        {"other hardware length", changed(2, 5), ""},
        {"bad cookie", changed(239, 0), ""},
        {"a file URL", Answer().Ack().Option(252, "file:///etc/passwd").End().bytes, ""},
        {"an ftp URL", Answer().Ack().Option(252, "ftp://pac.test/x").End().bytes, ""},
        {"no host", Answer().Ack().Option(252, "http://").End().bytes, ""},
        {"empty host", Answer().Ack().Option(252, "http:///proxy.pac").End().bytes, ""},
        {"a blank", Answer().Ack().Option(252, "http://pac.test/a b").End().bytes, ""},
        {"a control character", Answer().Ack().Option(252, "http://pac.test/\x01").End().bytes, ""},
        {"a NUL inside", Answer().Ack().Option(252, std::string("http://pac.test/\0x", 18)).End().bytes, ""},
        {"a byte above ASCII", Answer().Ack().Option(252, "http://pac.test/\xC3\xA9").End().bytes, ""},
        {"fixed part short", std::vector<uint8_t>(239, 0), ""},
        {"fixed part only", Answer().bytes, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.url, UrlOf(c.bytes)) << c.what;
    EXPECT_EQ("", UrlOf(Answer().Ack().Option(252, kUrl).End().bytes, kXid, {})) << "no hardware address";
}

// Every cut of an answer and random damage to it: never a read outside the
// packet (the sanitizer watches), and a URL only when one stands whole.
TEST(DhcpAnswer, DamagedAnswersAreReadSafely) {
    const std::vector<uint8_t> whole = Answer()
                                           .Field(108, 128, FieldOptions(252, "proxy.pac"))
                                           .Ack()
                                           .Option(252, "http://pac.corp.test/")
                                           .Option(52, "\x01")
                                           .End()
                                           .bytes;
    ASSERT_EQ(kUrl, UrlOf(whole));
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ("", UrlOf(std::vector<uint8_t>(whole.begin(), whole.begin() + size))) << "cut at " << size;

    std::mt19937 random(29);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> damaged = whole;
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) damaged[random() % damaged.size()] = uint8_t(random());
        if (random() % 4 == 0) damaged.resize(random() % damaged.size());
        const std::string url = UrlOf(damaged);
        if (url.empty()) continue;
        std::string scheme = url.substr(0, url.find("://"));
        for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(scheme == "http" || scheme == "https") << url;
        for (const char ch : url) EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << url;
    }
}

// ---------------------------------------------------------------------------
// The whole discovery across two network namespaces: the server side holds
// the DHCP server and the script server, the client side only its end of
// the veth pair. Discovery runs in a child process that entered the client
// side, so what it finds comes from those alone.

const char* const kServerAddress = nox_test::kNetServerAddress;
const char* const kClientAddress = nox_test::kNetClientAddress;
const std::wstring kTcpip = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

using nox_test::DhcpServer;
using nox_test::EnterNamespace;
using nox_test::InNamespace;
using nox_test::NamespacePair;

// A server of damaged answers on the server side: every INFORM it receives is
// answered with broken DHCPACKs (a foreign transaction, a foreign client, a
// cut option 252); it keeps the messages it received.
class DamagedServer {
public:
    bool Start(const std::string& ns, const std::string& iface) {
        return InNamespace(ns, [&] {
            socket_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(67);
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            if (!socket_ || ::setsockopt(socket_.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
                ::setsockopt(socket_.Get(), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) != 0 ||
                ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
                return false;
            thread_ = std::thread([this] { Serve(); });
            return true;
        });
    }
    ~DamagedServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{socket_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 240) continue;
            std::vector<uint8_t> message(buffer, buffer + got);
            {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(message);
            }
            const std::string url = "http://10.231.0.1/proxy.pac";
            auto reply = [&](const std::function<void(std::vector<uint8_t>&)>& damage) {
                std::vector<uint8_t> answer(message.begin(), message.begin() + 240);
                answer[0] = 2;
                for (const uint8_t b : {uint8_t(53), uint8_t(1), uint8_t(5), uint8_t(252), uint8_t(url.size())})
                    answer.push_back(b);
                Append(answer, url);
                answer.push_back(255);
                damage(answer);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(68);
                std::memcpy(&to.sin_addr, message.data() + 12, 4);
                ::sendto(socket_.Get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
            };
            reply([](std::vector<uint8_t>& a) { a[4] ^= 0xFF; });             // another transaction
            reply([](std::vector<uint8_t>& a) { a[28] ^= 0xFF; });            // another client
            reply([](std::vector<uint8_t>& a) { a.resize(a.size() - 10); });  // option 252 cut
        }
    }

    plat::UniqueFd socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> received_;
};

struct Discovered {
    bool finished = false;
    std::string dhcpUrl;  // what the DHCP question alone found
    bool ok = false;      // the proxy question
    DWORD error = 0;
    std::string proxy;
    double seconds = 0;  // how long the DHCP question took
};

class DhcpDiscovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_ = nox_test::NetNamespacesUsable();
        if (!skip_.empty()) return;
        pair_ = new NamespacePair;
        if (!pair_->Up()) {
            skip_ = "network namespaces or veth pairs cannot be made here";
            return;
        }
        // The script server, port 80 of the server side: the DHCP server's
        // script and the one wpad under the computer's domain serves.
        http_ = new nox_test::LoopbackHttpServer;
        if (!InNamespace(pair_->serverNs, [] { return http_->Start(kServerAddress, 80); })) {
            skip_ = "no script server on the server side";
            return;
        }
        http_->Serve("/proxy.pac", 200,
                     "function FindProxyForURL(url, host) { return \"PROXY dhcp.corp.test:8080\"; }");
        http_->Serve("/wpad.dat", 200, "function FindProxyForURL(url, host) { return \"PROXY dns.corp.test:3128\"; }");
    }
    static void TearDownTestSuite() {
        delete http_;
        http_ = nullptr;
        delete pair_;
        pair_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nox-dhcp-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        folder_ = pattern;
        // The client's names: the computer lives in branch.corp.test, whose
        // wpad host is the server side; DHCP may ask the client's veth end.
        std::ofstream(plat::DataRootFolder("resolver") + "/hosts", std::ios::trunc)
            << kServerAddress << " wpad.corp.test\n";
        std::ofstream(plat::DataRootFolder("resolver") + "/dhcp-interfaces", std::ios::trunc)
            << pair_->clientIf << "\n";
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kTcpip));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"Domain", L"branch.corp.test"));
    }
    void TearDown() override {
        if (!skip_.empty()) return;
        std::ofstream(plat::DataRootFolder("resolver") + "/hosts", std::ios::trunc);
        std::remove((plat::DataRootFolder("resolver") + "/dhcp-interfaces").c_str());
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kTcpip, KEY_ALL_ACCESS) == ERROR_SUCCESS)
            RegDeleteValueW(key.get(), L"Domain");
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    // The discovery of a child process on the client side. A child that has
    // not answered after a minute is killed: the discovery hung.
    static Discovered DiscoverOnClientSide() {
        Discovered found;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return found;
        plat::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        const pid_t child = ::fork();
        if (child == 0) {
            readEnd.Reset();
            if (!EnterNamespace(pair_->clientNs)) ::_exit(2);
            const auto start = std::chrono::steady_clock::now();
            std::string url;
            plat::DhcpProxyScriptUrl(&url);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            plat::WinHttpAutoProxyOptions options;
            options.flags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.autoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            plat::WinHttpSession session(L"Dhcp Test Agent");
            plat::WinHttpProxyInfo info;
            const BOOL ok = session.GetProxyForUrl(L"http://www.example.org/", options, &info);
            const DWORD error = ok ? 0 : ::GetLastError();
            const std::string line = (url.empty() ? "-" : url) + " " + (ok ? "1" : "0") + " " + std::to_string(error) +
                                     " " + std::to_string(seconds) + " " +
                                     (info.proxy.empty() ? "-" : plat::ToUtf8(info.proxy)) + "\n";
            ssize_t written = ::write(writeEnd.Get(), line.data(), line.size());
            ::_exit(written == ssize_t(line.size()) ? 0 : 3);
        }
        writeEnd.Reset();
        if (child < 0) return found;
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{readEnd.Get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
                ::kill(child, SIGKILL);
                break;
            }
            char buffer[4096];
            const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, size_t(got));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::istringstream words(text);
        std::string ok, proxy;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            (words >> found.dhcpUrl >> ok >> found.error >> found.seconds >> proxy)) {
            found.finished = true;
            found.ok = ok == "1";
            found.proxy = proxy == "-" ? "" : proxy;
            if (found.dhcpUrl == "-") found.dhcpUrl.clear();
        }
        return found;
    }

    static size_t Asked(const std::string& path) {
        size_t n = 0;
        for (const auto& r : http_->Requests()) n += r.path == path;
        return n;
    }

    static inline std::string skip_;
    static inline NamespacePair* pair_ = nullptr;
    static inline nox_test::LoopbackHttpServer* http_ = nullptr;
    std::string folder_;
};

TEST_F(DhcpDiscovery, TheScriptTheServerNamesGivesTheProxy) {
    DhcpServer server(folder_, pair_->serverNs, pair_->serverIf,
                      std::string("dhcp-option=252,\"http://") + kServerAddress + "/proxy.pac\"");
    ASSERT_TRUE(server.Ready()) << server.Log();
    const size_t before = Asked("/proxy.pac");
    const Discovered found = DiscoverOnClientSide();
    ASSERT_TRUE(found.finished);
    EXPECT_EQ(std::string("http://") + kServerAddress + "/proxy.pac", found.dhcpUrl) << server.Log();
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_EQ("dhcp.corp.test:8080", found.proxy);
    EXPECT_EQ(before + 1, Asked("/proxy.pac"));
    EXPECT_NE(std::string::npos, server.Log().find("DHCPINFORM(" + pair_->serverIf + ") " + kClientAddress))
        << server.Log();
}

TEST_F(DhcpDiscovery, AServerWithoutTheOptionLeavesItToDns) {
    DhcpServer server(folder_, pair_->serverNs, pair_->serverIf, "");
    ASSERT_TRUE(server.Ready()) << server.Log();
    const Discovered found = DiscoverOnClientSide();
    ASSERT_TRUE(found.finished);
    EXPECT_EQ("", found.dhcpUrl);
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_EQ("dns.corp.test:3128", found.proxy);
    EXPECT_NE(std::string::npos, server.Log().find("DHCPINFORM(")) << server.Log();
}

TEST_F(DhcpDiscovery, WithoutAServerTheQuestionEndsAndDnsAnswers) {
    const Discovered found = DiscoverOnClientSide();
    ASSERT_TRUE(found.finished) << "the discovery did not end within a minute";
    EXPECT_EQ("", found.dhcpUrl);
    // Two waits of a second each, with room for a loaded machine.
    EXPECT_LT(found.seconds, 10.0);
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_EQ("dns.corp.test:3128", found.proxy);
}

TEST_F(DhcpDiscovery, DamagedAnswersAreIgnored) {
    DamagedServer server;
    ASSERT_TRUE(server.Start(pair_->serverNs, pair_->serverIf));
    const Discovered found = DiscoverOnClientSide();
    ASSERT_TRUE(found.finished);
    EXPECT_EQ("", found.dhcpUrl);
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_EQ("dns.corp.test:3128", found.proxy);

    // What was asked: DHCPINFORMs from the client's address and hardware,
    // asking for option 252, one retry per question (two questions: the
    // DHCP question alone, then the discovery).
    const auto received = server.Received();
    ASSERT_EQ(4u, received.size());
    for (const auto& m : received) {
        ASSERT_GE(m.size(), 300u);
        EXPECT_EQ(1, m[0]);
        EXPECT_EQ(6, m[2]);
        in_addr client{};
        std::memcpy(&client, m.data() + 12, 4);
        EXPECT_STREQ(kClientAddress, ::inet_ntoa(client));
        const std::vector<uint8_t> options(m.begin() + 240, m.end());
        const std::vector<uint8_t> inform = {53, 1, 8};
        EXPECT_NE(options.end(), std::search(options.begin(), options.end(), inform.begin(), inform.end()));
        const std::vector<uint8_t> asks = {55, 2, 15, 252};
        EXPECT_NE(options.end(), std::search(options.begin(), options.end(), asks.begin(), asks.end()));
    }
    EXPECT_EQ(plat::LoadBe<uint32_t>(received[0].data() + 4), plat::LoadBe<uint32_t>(received[1].data() + 4))
        << "a retry keeps its transaction";
}

}  // namespace
