// JobClient archive and archive-restore to a cloud container, as a user runs
// them, against storage peers this program starts: the S3 gateway of a
// single-node cluster of a distributed object store, the single-process S3
// peer and the blob peer. A tree with an empty, a large and non-ASCII named
// files is archived twice (a second version of two files), restored whole and
// by version and compared with diff -r; a second client lists what the
// container holds, all of it below the prefix the destination named. Wrong
// keys, an endpoint nobody serves and credentials others may read fail with a
// clear message. The archive job's program killed at points spread over an
// archive to the gateway (a relay between it and the gateway counts the
// requests and kills it at the chosen one) loses no version it had archived,
// and the next archive completes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "LoopDisks.h"
#include "StoragePeers.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome Client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{nox_test::ProgramFolder() + "/JobClient"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    r.code = nox_test::RunTool(argv, &r.out, "", &r.err);
    return r;
}

std::string PrivateFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    nox_test::WriteHostFile(path, text);
    ::chmod(path.c_str(), mode);
    return path;
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    return s;
}

// diff -r of two trees: "" when equal, else what differs.
std::string Differences(const std::string& a, const std::string& b) {
    std::string out;
    return nox_test::RunTool({"diff", "-r", a, b}, &out) == 0 ? "" : out.empty() ? "diff failed" : out;
}

enum class Kind { Gateway, S3Peer, BlobPeer };

struct Service {
    std::string endpoint, user, secret;
    const char* scheme = "s3";
};

// The peers, started once for the program and stopped at its end.
struct Peers {
    peers::Gateway gateway;
    peers::Peer s3, blob;
    std::string gatewayWhy;
    bool gatewayMissing = false;
    Service gatewayService, s3Service, blobService;
    Peers() {
        const std::string folder = nox_test::MakeTempFolder("cloudpeers");
        gatewayWhy = gateway.Start(folder + "/gateway", &gatewayMissing);
        if (gatewayWhy.empty()) gatewayService = {gateway.endpoint, gateway.accessKey, gateway.secretKey, "s3"};
        const std::string s3Endpoint = peers::StartS3(&s3, folder + "/s3");
        if (!s3Endpoint.empty()) s3Service = {s3Endpoint, peers::kS3Key, peers::kS3Secret, "s3"};
        const std::string blobEndpoint = peers::StartBlob(&blob);
        if (!blobEndpoint.empty()) blobService = {blobEndpoint, peers::kBlobAccount, peers::kBlobKey, "azure"};
    }
};

// Started by the first test that needs them; stopped when the tests end,
// before the program's temporary folder (theirs among them) is removed.
Peers*& PeersHeld() {
    static Peers* p = nullptr;
    return p;
}

Peers& ThePeers() {
    if (!PeersHeld()) PeersHeld() = new Peers;
    return *PeersHeld();
}

class StopThePeers : public ::testing::Environment {
public:
    void TearDown() override {
        delete PeersHeld();
        PeersHeld() = nullptr;
    }
};
const ::testing::Environment* const kStopThePeers = ::testing::AddGlobalTestEnvironment(new StopThePeers);

class CloudArchive : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        Peers& p = ThePeers();
        switch (GetParam()) {
            case Kind::Gateway:
                if (!p.gatewayWhy.empty()) {
                    if (p.gatewayMissing) GTEST_SKIP() << p.gatewayWhy;
                    FAIL() << p.gatewayWhy;
                }
                m_service = p.gatewayService;
                break;
            case Kind::S3Peer:
                if (p.s3Service.endpoint.empty())
                    GTEST_SKIP() << "the S3 peer is not installed under " << peers::PeersFolder();
                m_service = p.s3Service;
                break;
            case Kind::BlobPeer:
                if (p.blobService.endpoint.empty())
                    GTEST_SKIP() << "the blob peer is not installed under " << peers::PeersFolder();
                m_service = p.blobService;
                break;
        }
        m_folder = nox_test::MakeTempFolder("cloudcase");
        m_credentials = PrivateFile(m_folder + "/credentials", m_service.user + ":" + m_service.secret + "\n");
    }

    std::string Dest(const std::string& container, const std::string& prefix) const {
        return std::string(m_service.scheme) + "://" + container + (prefix.empty() ? "" : "/" + prefix);
    }

    std::vector<std::string> Cloud(const std::string& dest, const std::string& credentials = "") const {
        return {"--dest",        dest,
                "--endpoint",    m_service.endpoint,
                "--credentials", credentials.empty() ? m_credentials : credentials};
    }

    // The names a second client finds in the container.
    std::vector<std::string> Listed(const std::string& container) const {
        static const char* s3 =
            "import sys, boto3\n"
            "from botocore.config import Config\n"
            "secret = sys.stdin.read()\n"
            "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2],\n"
            "                  aws_secret_access_key=secret, region_name='us-east-1',\n"
            "                  config=Config(s3={'addressing_style': 'path'}))\n"
            "for page in s3.get_paginator('list_objects_v2').paginate(Bucket=sys.argv[3]):\n"
            "    for o in page.get('Contents', []): print(o['Key'])\n";
        static const char* blob =
            "import sys\n"
            "from azure.storage.blob import BlobServiceClient\n"
            "key = sys.stdin.read()\n"
            "svc = BlobServiceClient(account_url=sys.argv[1], credential={'account_name': sys.argv[2], "
            "'account_key': key})\n"
            "for b in svc.get_container_client(sys.argv[3]).list_blobs(): print(b.name)\n";
        std::string out;
        const int rc = peers::RunPython(GetParam() == Kind::BlobPeer ? blob : s3,
                                        {m_service.endpoint, m_service.user, container}, m_service.secret, &out);
        EXPECT_EQ(0, rc) << out;
        std::vector<std::string> names;
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            names.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return names;
    }

    Service m_service;
    std::string m_folder, m_credentials;
};

TEST_P(CloudArchive, TwoVersionsOfATreeRestoreWholeAndByVersionBelowThePrefix) {
    // A folder on drive M (its default folder in the data root).
    const std::string src = nox_test::TestDataRoot() + "/drives/M/" + fs::path(m_folder).filename().string();
    fs::create_directories(src + "/grüße");
    fs::create_directories(src + "/sub/deeper");
    nox_test::WriteHostFile(src + "/empty", "");
    nox_test::WriteHostFile(src + "/big.bin", Pattern(3 * 1024 * 1024 + 17, 1));
    nox_test::WriteHostFile(src + "/grüße/naïve.txt", "erste Fassung\n");
    nox_test::WriteHostFile(src + "/sub/deeper/\xE6\x97\xA5\xE6\x9C\xAC.txt", "kept as it is\n");
    const std::string dest = Dest("nox-archive", "hosts/one");

    std::vector<std::string> args{"archive", src, "--quiet"};
    for (const std::string& a : Cloud(dest)) args.push_back(a);
    Outcome r = Client(args);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("4 files archived")) << r.out;
    const std::string first = m_folder + "/first";
    fs::copy(src, first, fs::copy_options::recursive);

    nox_test::WriteHostFile(src + "/big.bin", Pattern(3 * 1024 * 1024 + 4099, 2));
    nox_test::WriteHostFile(src + "/grüße/naïve.txt", "zweite Fassung, etwas länger\n");
    r = Client(args);
    ASSERT_EQ(0, r.code) << r.out << r.err;

    std::vector<std::string> restore{"archive-restore", src, "--target", m_folder + "/newest", "--quiet"};
    for (const std::string& a : Cloud(dest)) restore.push_back(a);
    r = Client(restore);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("", Differences(src, m_folder + "/newest"));

    restore[3] = m_folder + "/version1";
    restore.push_back("--version");
    restore.push_back("1");
    r = Client(restore);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("", Differences(first, m_folder + "/version1"));

    // Everything the archive stored lies below the prefix.
    const std::vector<std::string> names = Listed("nox-archive");
    EXPECT_FALSE(names.empty());
    for (const std::string& n : names) EXPECT_EQ(0u, n.rfind("hosts/one/", 0)) << n;
}

// What the command cannot use fails with a message that says so; a job that
// cannot reach its destination fails and says why.
TEST_P(CloudArchive, WrongKeysUnservedEndpointsAndOpenCredentialsFailClearly) {
    const std::string src = nox_test::TestDataRoot() + "/drives/M/" + fs::path(m_folder).filename().string();
    fs::create_directories(src);
    nox_test::WriteHostFile(src + "/a.txt", "a\n");
    const std::string dest = Dest("nox-refused", "");
    // A key the service does not know, with a secret of the right form (the
    // single-process S3 peer checks the key, not the signature).
    const std::string wrong = PrivateFile(m_folder + "/wrong", "NOXWRONGKEY:d3JvbmcgYW5kIHdyb25nIGtleQ==\n");
    const std::string open = PrivateFile(m_folder + "/open", m_service.user + ":" + m_service.secret + "\n", 0644);
    const std::string noColon = PrivateFile(m_folder + "/nocolon", "justonepart\n");
    const int unserved = peers::FreePort();
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {"wrong key", Cloud(dest, wrong), 1, "could not open its destination"},
        {"unserved endpoint",
         {"--dest", dest, "--endpoint", "http://127.0.0.1:" + std::to_string(unserved), "--credentials", m_credentials},
         1,
         "could not open its destination"},
        {"credentials others may read", Cloud(dest, open), 2, "0600"},
        {"credentials without a colon", Cloud(dest, noColon), 2, "holds no line"},
        {"no credentials", {"--dest", dest, "--endpoint", m_service.endpoint}, 2, "--credentials FILE"},
        {"no endpoint", {"--dest", dest, "--credentials", m_credentials}, 2, "--endpoint URL"},
        {"no bucket", Cloud(std::string(m_service.scheme) + "://"), 2, "names no"},
        {"dot-dot prefix", Cloud(Dest("nox-refused", "a/../b")), 2, "may not hold"},
        {"other scheme",
         {"--dest", "ftp://x/y", "--endpoint", m_service.endpoint, "--credentials", m_credentials},
         2,
         "only s3:// and azure://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"archive", src, "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Client(args);
        EXPECT_EQ(c.code, r.code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        // No secret of the credentials file reaches what the command prints.
        EXPECT_EQ(std::string::npos, (r.out + r.err).find(m_service.secret));
    }
}

// Kills every archive job program of this test's data root.
int KillArchiveRunners() {
    const std::string mine = "NOX_DATA_ROOT=" + nox_test::TestDataRoot();
    int killed = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).filename() != "ArchiveRunner") continue;
        const std::string environ = nox_test::ReadHostFile(entry.path().string() + "/environ");
        if (environ.find(mine + '\0') == std::string::npos) continue;
        if (::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
    }
    return killed;
}

// A TCP relay on loopback in front of a service: counts the HTTP requests it
// passes on (request lines), and once the count reaches killAt kills the
// archive job's program.
class KillingRelay {
public:
    explicit KillingRelay(int servicePort) : service_(servicePort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 64) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        accepter_ = std::thread([this] { Accept(); });
    }
    KillingRelay(const KillingRelay&) = delete;
    KillingRelay& operator=(const KillingRelay&) = delete;
    ~KillingRelay() {
        stop_ = true;
        accepter_.join();
        for (std::thread& t : relays_) t.join();
        ::close(listener_);
    }

    int port = 0;
    std::atomic<int> requests{0};
    std::atomic<int> killAt{-1};
    std::atomic<int> kills{0};

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            relays_.emplace_back([this, client] { Relay(client); });
        }
    }
    void Relay(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(service_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        std::string tail;  // the end of what the client sent last, for a request line cut in two
        char buffer[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (i == 0) Count(&tail, buffer, static_cast<size_t>(n));
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(p[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (closed) break;
        }
        ::close(server);
        ::close(client);
    }
    void Count(std::string* tail, const char* data, size_t n) {
        static const std::string kLineEnd = " HTTP/1.1\r\n";
        std::string seen = *tail + std::string(data, n);
        for (size_t at = seen.find(kLineEnd); at != std::string::npos; at = seen.find(kLineEnd, at + 1)) {
            const int count = ++requests;
            if (count == killAt) kills += KillArchiveRunners();
        }
        *tail = seen.size() > kLineEnd.size() ? seen.substr(seen.size() - kLineEnd.size() + 1) : seen;
    }

    int service_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> relays_;
};

// SIGKILL of the archive job's program at points spread over an archive to
// the gateway: every version archived before stays restorable whole, a
// file's newest version is the one before the run or the one it archived, and
// the next archive completes with the tree as it is.
TEST(CloudArchiveKilled, AnArchiveKilledAtAnyPointLosesNoVersionAndTheNextCompletes) {
    Peers& p = ThePeers();
    if (!p.gatewayWhy.empty()) {
        if (p.gatewayMissing) GTEST_SKIP() << p.gatewayWhy;
        FAIL() << p.gatewayWhy;
    }
    const Service& gw = p.gatewayService;
    const int servicePort = std::stoi(gw.endpoint.substr(gw.endpoint.rfind(':') + 1));
    KillingRelay relay(servicePort);
    ASSERT_NE(0, relay.port);
    const std::string folder = nox_test::MakeTempFolder("killed");
    const std::string credentials = PrivateFile(folder + "/credentials", gw.user + ":" + gw.secret + "\n");
    const std::string src = nox_test::TestDataRoot() + "/drives/M/" + fs::path(folder).filename().string();
    fs::create_directories(src + "/docs");
    const std::vector<std::string> names = {"empty", "a.txt", "docs/b.txt", "docs/ça.bin", "big1.bin", "big2.bin"};
    auto content = [](const std::string& name, int round) {
        if (name == "empty") return std::string();
        const size_t size =
            name.rfind("big", 0) == 0 ? 1200000 + static_cast<size_t>(round) : 3000 + static_cast<size_t>(round);
        return Pattern(size, static_cast<unsigned>(round * 31 + name.size()));
    };
    auto write = [&](int round, bool all) {
        for (size_t i = 0; i < names.size(); ++i)
            if (all || (i + static_cast<size_t>(round)) % 2 == 0)
                nox_test::WriteHostFile(src + "/" + names[i], content(names[i], round));
    };
    const std::vector<std::string> dest = {"--dest",        "s3://nox-killed/host",
                                           "--endpoint",    "http://127.0.0.1:" + std::to_string(relay.port),
                                           "--credentials", credentials,
                                           "--keep",        "50",
                                           "--quiet"};
    auto archive = [&] {
        std::vector<std::string> args{"archive", src};
        args.insert(args.end(), dest.begin(), dest.end());
        return Client(args);
    };
    auto restore = [&](const std::string& target, int version) {
        std::vector<std::string> args{"archive-restore", src, "--target", target};
        for (size_t i = 0; i < dest.size(); ++i)
            if (dest[i] != "--keep")
                args.push_back(dest[i]);
            else
                ++i;
        if (version) {
            args.push_back("--version");
            args.push_back(std::to_string(version));
        }
        return Client(args);
    };
    write(0, true);
    const int before = relay.requests;
    Outcome r = archive();
    ASSERT_EQ(0, r.code) << r.out << r.err;
    const int perArchive = relay.requests - before;
    ASSERT_GT(perArchive, 10);
    const std::string first = folder + "/first";
    fs::copy(src, first, fs::copy_options::recursive);
    const int points = nox_test::LongTests() ? 20 : 5;
    int killedRuns = 0;
    for (int k = 1; k <= points; ++k) {
        SCOPED_TRACE(::testing::Message() << "kill point " << k << " of " << points);
        std::map<std::string, std::string> previous;
        for (const std::string& n : names) previous[n] = nox_test::ReadHostFile(src + "/" + n);
        write(k, false);
        // The point: a share of a whole archive's requests into this run.
        const int kills = relay.kills;
        relay.killAt = relay.requests + 1 + (perArchive - 2) * (k - 1) / std::max(1, points - 1);
        r = archive();
        relay.killAt = -1;
        if (relay.kills > kills) {
            ++killedRuns;
            EXPECT_NE(0, r.code) << r.out;
        }
        const std::string after = folder + "/after-" + std::to_string(k);
        r = restore(after, 0);
        ASSERT_EQ(0, r.code) << r.out << r.err;
        for (const std::string& n : names) {
            const std::string got = nox_test::ReadHostFile(after + "/" + n);
            EXPECT_TRUE(got == previous[n] || got == nox_test::ReadHostFile(src + "/" + n)) << n;
        }
        r = archive();
        ASSERT_EQ(0, r.code) << r.out << r.err;
    }
    EXPECT_GE(killedRuns, points - 1) << "the kill points fell past the archives' ends";
    r = restore(folder + "/newest", 0);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("", Differences(src, folder + "/newest"));
    r = restore(folder + "/version1", 1);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("", Differences(first, folder + "/version1"));
}

INSTANTIATE_TEST_SUITE_P(Services, CloudArchive, ::testing::Values(Kind::Gateway, Kind::S3Peer, Kind::BlobPeer),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                             return p.param == Kind::Gateway  ? std::string("ObjectStoreGateway")
                                    : p.param == Kind::S3Peer ? std::string("S3Peer")
                                                              : std::string("BlobPeer");
                         });

}  // namespace
