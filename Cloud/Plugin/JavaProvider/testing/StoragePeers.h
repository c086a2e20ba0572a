// The storage peers of the cloud plug-in tests (an S3 peer and a blob peer,
// installed by scripts/deps.sh with npm; the S3 gateway of a single-node
// cluster of a distributed object store, the distribution's packages),
// started on 127.0.0.1 at free ports and stopped when the owner goes, also
// when a test fails; plus a second client (Debian's Python modules) that
// reads what the plug-ins stored.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace peers {

inline const char* kS3Key = "S3RVER";
inline const char* kS3Secret = "S3RVER";
inline const char* kBlobAccount = "devstoreaccount1";
// The blob emulator's published development key.
inline const char* kBlobKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::string PeersFolder() {
    const char* dir = std::getenv("NOX_PEERS_DIR");
    return dir && *dir ? dir : NOX_PEERS_DIR;
}

inline bool Installed(const std::string& program) {
    return access((PeersFolder() + "/node_modules/.bin/" + program).c_str(), X_OK) == 0;
}

inline int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline bool Answers(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// One running peer; stopped (its process group) when destroyed.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    bool Start(std::vector<std::string> args, int port) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&m_pid, argv[0], &files, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = 0;
            return false;
        }
        for (int i = 0; i < 600; ++i) {
            if (Answers(port)) return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Stop();
        return false;
    }

    void Stop() {
        if (m_pid <= 0) return;
        kill(-m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
};

// An S3 peer keeping its buckets below dataFolder; answers its endpoint or "".
inline std::string StartS3(Peer* peer, const std::string& dataFolder) {
    if (!Installed("s3rver")) return "";
    int port = FreePort();
    mkdir(dataFolder.c_str(), 0700);
    if (!peer->Start({PeersFolder() + "/node_modules/.bin/s3rver", "-d", dataFolder, "-a", "127.0.0.1", "-p",
                      std::to_string(port), "-s", "--no-vhost-buckets"},
                     port))
        return "";
    return "http://127.0.0.1:" + std::to_string(port);
}

// A blob peer kept in memory; answers its endpoint (the account in the path) or "".
inline std::string StartBlob(Peer* peer) {
    if (!Installed("azurite-blob")) return "";
    int port = FreePort();
    if (!peer->Start({PeersFolder() + "/node_modules/.bin/azurite-blob", "--disableTelemetry", "--inMemoryPersistence",
                      "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--silent"},
                     port))
        return "";
    return "http://127.0.0.1:" + std::to_string(port) + "/" + kBlobAccount;
}

// The S3 peer (its data below the folder) and the blob peer, started for a
// test suite and stopped when destroyed; an endpoint is "" when its peer is
// not installed.
struct BothPeers {
    explicit BothPeers(const std::string& folder)
        : s3Endpoint(StartS3(&s3, folder + "/s3")), blobEndpoint(StartBlob(&blob)) {}
    const std::string& Endpoint(bool forS3) const { return forS3 ? s3Endpoint : blobEndpoint; }

    Peer s3, blob;
    std::string s3Endpoint, blobEndpoint;
};

// The S3 gateway of a single-node cluster (scripts/ceph-peer.sh) kept below
// its folder, with a user of its own; stopped when destroyed, and by the
// script's watcher when this process dies first.
class Gateway {
public:
    Gateway() = default;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway() { Stop(); }

    // "" once the gateway answers S3; otherwise why it does not (*missing
    // true when its programs are not installed: the caller skips).
    std::string Start(const std::string& folder, bool* missing = nullptr) {
        if (missing) *missing = false;
        m_folder = folder;
        // Close-on-exec: only the script's standard output holds the pipe, so
        // that the daemons it leaves running do not keep it open.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
        const std::string script = std::string(NOX_SOURCE_DIR) + "/scripts/ceph-peer.sh";
        std::vector<std::string> args{"/bin/bash", script, "start", folder, std::to_string(getpid())};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, out[1], 1);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while (rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        if (rc != 0) return "the gateway's script cannot be started";
        int status = 0;
        waitpid(pid, &status, 0);
        m_started = true;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 77) {
            if (missing) *missing = true;
            return "the object store's programs are not installed (scripts/deps.sh installs them)";
        }
        const size_t a = text.find(' '), b = a == std::string::npos ? a : text.find(' ', a + 1);
        if (code != 0 || b == std::string::npos)
            return "the gateway did not start (exit " + std::to_string(code) + "; logs in " + folder + "/log)";
        // The daemons' pids, so that they are stopped even when the folder has gone first.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder + "/run", ec)) {
            if (e.path().extension() != ".pid") continue;
            const int daemon = std::atoi(nox_test::ReadHostFile(e.path().string()).c_str());
            if (daemon > 0) m_pids.push_back(daemon);
        }
        endpoint = text.substr(0, a);
        accessKey = text.substr(a + 1, b - a - 1);
        secretKey = text.substr(b + 1);
        while (!secretKey.empty() && (secretKey.back() == '\n' || secretKey.back() == '\r')) secretKey.pop_back();
        return "";
    }

    void Stop() {
        if (!m_started) return;
        m_started = false;
        const std::string script = std::string(NOX_SOURCE_DIR) + "/scripts/ceph-peer.sh";
        std::vector<std::string> args{"/bin/bash", script, "stop", m_folder};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        // Whatever the script could not find (its folder gone) goes by its
        // pid, while that pid is still one of the cluster's daemons.
        auto ours = [](int p) {
            std::string comm = nox_test::ReadHostFile("/proc/" + std::to_string(p) + "/comm");
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
            return comm == "ceph-mon" || comm == "ceph-osd" || comm == "ceph-mgr" || comm == "radosgw";
        };
        for (int p : m_pids)
            if (ours(p)) kill(p, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            bool alive = false;
            for (int p : m_pids) alive = alive || ours(p);
            if (!alive) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int p : m_pids)
            if (ours(p)) kill(p, SIGKILL);
        m_pids.clear();
    }

    std::string endpoint, accessKey, secretKey;

private:
    std::string m_folder;
    std::vector<int> m_pids;
    bool m_started = false;
};

// Runs /usr/bin/python3 with a script and arguments, the secret on its
// standard input; answers its exit code and what it printed.
inline int RunPython(const std::string& script, const std::vector<std::string>& args, const std::string& secret,
                     std::string* out) {
    int in[2], back[2];
    if (pipe(in) != 0 || pipe(back) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(back[1], 1);
        close(in[1]);
        close(back[0]);
        std::vector<std::string> all = {"/usr/bin/python3", "-c", script};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(back[1]);
    (void)!write(in[1], secret.data(), secret.size());
    close(in[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = read(back[0], buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
    close(back[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool PythonHas(const std::string& module) {
    std::string ignored;
    return RunPython("import " + module, {}, "", &ignored) == 0;
}

// Reads an object of a bucket with boto3 (path-style addressing), with the
// S3 peer's account unless another is given.
inline int ReadWithBoto(const std::string& endpoint, const std::string& bucket, const std::string& key,
                        std::string* out, const std::string& accessKey = kS3Key,
                        const std::string& secretKey = kS3Secret) {
    static const char* script =
        "import sys, boto3\n"
        "from botocore.config import Config\n"
        "secret = sys.stdin.read()\n"
        "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id=sys.argv[2], "
        "aws_secret_access_key=secret,\n"
        "                  region_name='us-east-1', config=Config(s3={'addressing_style': 'path'}))\n"
        "sys.stdout.buffer.write(s3.get_object(Bucket=sys.argv[3], Key=sys.argv[4])['Body'].read())\n";
    return RunPython(script, {endpoint, accessKey, bucket, key}, secretKey, out);
}

// Reads a blob of a container with the blob client.
inline int ReadWithBlobClient(const std::string& endpoint, const std::string& container, const std::string& blob,
                              std::string* out) {
    static const char* script =
        "import sys\n"
        "from azure.storage.blob import BlobServiceClient\n"
        "key = sys.stdin.read()\n"
        "svc = BlobServiceClient(account_url=sys.argv[1], credential={'account_name': sys.argv[2], 'account_key': "
        "key})\n"
        "sys.stdout.buffer.write(svc.get_blob_client(sys.argv[3], sys.argv[4]).download_blob().readall())\n";
    return RunPython(script, {endpoint, kBlobAccount, container, blob}, kBlobKey, out);
}

}  // namespace peers
