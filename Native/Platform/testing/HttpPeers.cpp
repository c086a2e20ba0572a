/*
 * Runs nginx and tinyproxy as child processes on loopback ports and holds the process helpers that
 * the KDC peer uses too. Both Start methods take the same path: make a folder, then up to five
 * times pick a port, write the configuration, spawn the server and wait until the port accepts a
 * connection. The port is probed but not reserved, so another process may take it before the
 * server binds; the next try with a new port covers that. Configuration and logs stay in the
 * peer's folder, from which the log methods and the failure reasons read.
 */
#include "HttpPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "SignedImages.h"
#include "TestSupport.h"

extern char** environ;

namespace nox_test {

// The argument pointers borrow from argv, which outlives the spawn call. File actions run in the
// child in the order they were added, so the parent's own descriptors stay as they are.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending instead of truncating keeps the output of earlier tries when a Start method spawns
    // again with the same file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This must follow the open of descriptor 1, since it copies that descriptor: both streams
    // then share one file position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence the test of rc.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void StopChild(pid_t* pid) {
    // Makes a second stop harmless, such as Stop followed by the destructor. It also matters
    // because kill takes 0 and -1 as groups of processes, not as one child.
    if (*pid <= 0) return;
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        // The child is reaped here and its number may be used again by the system, so the caller's
        // copy is cleared at once.
        if (::waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// False has two meanings: the child ended and was reaped here, or 250 rounds of 20 ms passed and
// it still runs. A true result leaves the child unreaped for StopChild.
bool WaitListening(uint16_t port, pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        if (Listening(port)) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A completed TCP handshake is enough; nothing is sent. Failing to get a socket counts as not
// listening.
bool Listening(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a = LoopbackAddress(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

uint16_t FreeLoopbackPort() {
    // Seeding with the process id gives test programs that run side by side different sequences.
    // Being static, the generator goes on from call to call, so a retry gets a new candidate.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + 17u);
    for (int i = 0; i < 200; ++i) {
        // The remainder is 0 to 7998, so ports run from 2000 to 9998: always four digits, and
        // above the privileged range.
        const uint16_t port = static_cast<uint16_t>(2000 + random() % 7999);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) continue;
        sockaddr_in a = LoopbackAddress(port);
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        // The probing socket is closed by now, so the port is free only at this moment. After 200
        // failed candidates the result is 0.
        if (free && !Listening(port)) return port;
    }
    return 0;
}

bool NginxPeer::Start(const std::string& root, std::string* whyNot) {
    const char* nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : nullptr;
    if (!nginx) {
        *whyNot = "nginx is not installed (package nginx-light)";
        return false;
    }
    folder_ = MakeTempFolder("nginx");
    for (int tries = 0; tries < 5; ++tries) {
        port_ = FreeLoopbackPort();
        const std::string d = folder_;
        // With daemon and master_process off, nginx stays the one process that Spawn started, so
        // pid_ is the server itself. The temporary paths point into the folder, so no system
        // folder needs to be writable. The locations use alias because it drops the location's
        // prefix: /norange/a.dll reads a.dll directly below root, where the root directive would
        // look for norange/a.dll.
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + d + "/error.log;\npid " + d +
            "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
            "  log_format peer '$request_method $request_uri $status range=$http_range';\n"
            "  access_log " +
            d +
            "/access.log peer;\n"
            "  client_body_temp_path " +
            d + "/body; proxy_temp_path " + d + "/proxy; fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d +
            "/uwsgi; scgi_temp_path " + d +
            "/scgi;\n"
            "  types { application/octet-stream dll; text/xml xml; application/x-ns-proxy-autoconfig pac; }\n"
            "  default_type application/octet-stream;\n  sendfile on;\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) + ";\n    root " + root +
            ";\n"
            "    location /norange/ { max_ranges 0; alias " +
            root +
            "/; }\n"
            "    location = /busy { return 503; }\n"
            "    location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n"
            "    location /resume/ { limit_rate_after 6m; limit_rate 512k; alias " +
            root +
            "/; }\n"
            "    location /crawl/ { limit_rate 16k; alias " +
            root +
            "/; }\n"
            "  }\n}\n";
        WriteHostFile(d + "/nginx.conf", conf);
        pid_ = Spawn({nginx, "-p", d, "-c", d + "/nginx.conf"}, d + "/stdout.log");
        if (pid_ > 0 && WaitListening(port_, pid_)) return true;
        // Must run before the next try overwrites pid_, or a server that was merely slow would be
        // left running.
        StopChild(&pid_);
    }
    *whyNot = "nginx did not start: " + ReadHostFile(folder_ + "/error.log");
    return false;
}

void NginxPeer::Stop() { StopChild(&pid_); }

std::string NginxPeer::AccessLog() const { return ReadHostFile(folder_ + "/access.log"); }

// Mode "r+" does not create the file, so the call does nothing while there is no log yet.
void NginxPeer::ClearAccessLog() const {
    // nginx appends to its open log: truncating keeps it writing at the start.
    if (FILE* f = std::fopen((folder_ + "/access.log").c_str(), "r+")) {
        if (::ftruncate(::fileno(f), 0) != 0) {
        }
        (void)std::fclose(f);
    }
}

bool TinyproxyPeer::Start(const std::string& user, const std::string& password, std::string* whyNot) {
    if (!ToolInstalled("tinyproxy")) {
        *whyNot = "tinyproxy is not installed (package tinyproxy)";
        return false;
    }
    folder_ = MakeTempFolder("tinyproxy");
    for (int tries = 0; tries < 5; ++tries) {
        port_ = FreeLoopbackPort();
        std::string conf = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\n"
                           "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
        // Switching user and group takes root, so these lines are written only then.
        if (::geteuid() == 0) conf += "User root\nGroup root\n";
        // The values are separated by spaces in the configuration, so neither user nor password
        // may contain white space.
        conf += "BasicAuth " + user + " " + password + "\n";
        WriteHostFile(folder_ + "/tinyproxy.conf", conf);
        // The -d option keeps tinyproxy in the foreground, so pid_ stays its process. The
        // configuration names no log file: the messages go to standard output, which Spawn appends
        // to the file that Log reads.
        pid_ = Spawn({"tinyproxy", "-d", "-c", folder_ + "/tinyproxy.conf"}, folder_ + "/tinyproxy.log");
        if (pid_ > 0 && WaitListening(port_, pid_)) return true;
        StopChild(&pid_);
    }
    *whyNot = "tinyproxy did not start: " + ReadHostFile(folder_ + "/tinyproxy.log");
    return false;
}

void TinyproxyPeer::Stop() { StopChild(&pid_); }

std::string TinyproxyPeer::Log() const { return ReadHostFile(folder_ + "/tinyproxy.log"); }

}  // namespace nox_test
