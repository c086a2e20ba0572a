// A PostgreSQL cluster for tests: created in a fresh folder and started as the
// postgres user on 127.0.0.1 at a free port, with a password for the superuser
// "postgres" (scram-sha-256 for every connection). The test reads back what
// the code under test did with psql. Needs root (to run as postgres) and the
// server binaries (package postgresql); Start says why it cannot run
// otherwise, so that the test can skip with that message.
#pragma once

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CipherTools.h"
#include "FreePorts.h"
#include "TestSupport.h"

namespace nox_test {

class PostgresServer {
public:
    PostgresServer() = default;
    ~PostgresServer() { Stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty when the server runs; otherwise why it cannot.
    std::string Start(const std::string& superPassword) {
        if (::geteuid() != 0) return "needs root to run the test cluster as the postgres user";
        const std::string bin = ServerBinaries();
        if (bin.empty()) return "needs PostgreSQL's server binaries (package postgresql)";
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) return "needs the postgres user (package postgresql)";
        if (::access("/usr/bin/psql", X_OK) != 0) return "needs psql (package postgresql-client)";
        char templ[] = "/tmp/nox-pg-XXXXXX";
        if (!::mkdtemp(templ)) return "cannot make the cluster's folder";
        dir_ = templ;
        if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot give the cluster's folder to postgres";
        WriteHostFile(dir_ + "/pw", superPassword + "\n");
        if (::chown((dir_ + "/pw").c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod((dir_ + "/pw").c_str(), 0600) != 0)
            return "cannot write the password file";
        port_ = FreeLoopbackPort();
        const std::string as = "/usr/sbin/runuser -u postgres -- ";
        if (std::system((as + bin + "/initdb -D " + dir_ + "/data -U postgres --pwfile=" + dir_ +
                         "/pw -A scram-sha-256 -E UTF8 --no-sync >" + dir_ + "/initdb.log 2>&1")
                            .c_str()) != 0)
            return "initdb failed: " + ReadHostFile(dir_ + "/initdb.log");
        ::unlink((dir_ + "/pw").c_str());
        const std::string options =
            "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " + dir_ + " -c fsync=off";
        if (std::system((as + bin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -o '" + options +
                         "' start >/dev/null 2>&1")
                            .c_str()) != 0)
            return "the server did not start: " + ReadHostFile(dir_ + "/server.log");
        bin_ = bin;
        WriteHostFile(dir_ + "/pgpass", "127.0.0.1:" + std::to_string(port_) + ":*:postgres:" + superPassword + "\n");
        ::chmod((dir_ + "/pgpass").c_str(), 0600);
        return std::string();
    }

    void Stop() {
        if (!bin_.empty())
            (void)std::system(("/usr/sbin/runuser -u postgres -- " + bin_ + "/pg_ctl -D " + dir_ +
                               "/data -m immediate -w stop >/dev/null 2>&1")
                                  .c_str());
        bin_.clear();
        if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
        dir_.clear();
    }

    uint16_t Port() const { return port_; }

    // One statement through psql as the superuser (-At: bare values, one row a
    // line); the output without its last line break.
    std::string Query(const std::string& database, const std::string& sql) const {
        std::string out =
            RunAndCapture("PGPASSFILE=" + dir_ + "/pgpass /usr/bin/psql -h 127.0.0.1 -p " + std::to_string(port_) +
                          " -U postgres -d " + database + " -qAtc \"" + sql + "\" 2>&1");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    static std::string ServerBinaries() {
        glob_t g{};
        std::vector<std::string> found;
        if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
        if (found.empty()) return std::string();
        std::sort(found.begin(), found.end());
        return found.back().substr(0, found.back().size() - 7);
    }

    std::string dir_, bin_;
    uint16_t port_ = 0;
};

}  // namespace nox_test
