// The computer search of browseNodes next to ldapsearch on the same slapd:
// the same filter, attributes and page size, both inside StartTLS with the
// same account, against a directory of N computers.
//
//   DirectoryBench [--computers 5000] [--rounds 7] [--busy]
//
// The two run in turn, round after round, each first in every other round;
// each round of both must find every computer. Prints the median seconds of
// each and the ratio ldapsearch / search (1 or more: the search is as fast as
// ldapsearch). With --busy the rounds run again while every processor but
// one runs a busy loop.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BusyCores.h"
#include "Median.h"
#include "DirectoryQueries.h"
#include "Registry.h"
#include "SignedImages.h"
#include "SlapdPeer.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// The uid must stay the same as the name main hands to BaseLdif, because both searches bind as
// this entry.
constexpr char kUser[] = "uid=bench,ou=people,dc=corp,dc=example";
constexpr char kPassword[] = "bench-password";

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Builds the LDIF text of all computers, each record closed by an empty line. Number 10 becomes
// node00010: even, so it runs the Server system, and divisible by 10, so it gets a second
// servicePrincipalName. Number 11 gets Windows 7 and just the HOST name.
std::string ComputersLdif(int count) {
    std::string ldif;
    // A record takes about 300 characters. snprintf would cut a longer one off without a message,
    // and the lost empty line would merge it with the next record, so enlarge this when adding
    // attributes.
    char line[512];
    for (int i = 0; i < count; ++i) {
        (void)std::snprintf(line, sizeof line,
                            "dn: cn=node%05d,ou=computers,dc=corp,dc=example\nobjectClass: computer\ncn: node%05d\n"
                            "dNSHostName: node%05d.corp.example\noperatingSystem: %s\n"
                            "operatingSystemVersion: 6.1 (7601)\nservicePrincipalName: HOST/node%05d\n%s\n",
                            i, i, i, i % 2 ? "Windows 7 Professional" : "Windows Server 2008 R2 Enterprise", i,
                            i % 10 ? "" : "servicePrincipalName: MSSQLSvc/node.corp.example:1433\n");
        ldif += line;
    }
    return ldif;
}

// Returns the number of records found, or 0 if the search fails. Rounds compares the count with
// the expected one, so a failure needs no report of its own.
size_t SearchOnce(const std::wstring& server) {
    std::vector<webnative::NodeRecord> records;
    const std::wstring user = plat::FromUtf8(kUser);
    const std::wstring password = plat::FromUtf8(kPassword);
    if (webnative::BindComputerSearch(server, user.c_str(), password.c_str(), L"node*", L"", false, false, &records) !=
        0)
        return 0;
    return records.size();
}

// Runs the tool as a separate process, so its start-up, TLS handshake and bind are all part of the
// measured time. -ZZ makes it give up if StartTLS fails instead of going on in clear text, and
// noprompt keeps it from waiting for a key between pages. At 1000 entries a page, the default 5000
// computers take five pages.
size_t LdapsearchOnce(uint16_t port, const std::string& filter) {
    std::string out;
    const int rc = nox_test::RunProgram({"env",
                                         "LDAPTLS_CACERT=" + nox_test::SlapdPeer::TestCaFile(),
                                         "ldapsearch",
                                         "-LLL",
                                         "-ZZ",
                                         "-x",
                                         "-H",
                                         "ldap://127.0.0.1:" + std::to_string(port),
                                         "-D",
                                         kUser,
                                         "-w",
                                         kPassword,
                                         "-b",
                                         "dc=corp,dc=example",
                                         "-E",
                                         "pr=1000/noprompt",
                                         filter,
                                         "dNSHostName",
                                         "operatingSystem",
                                         "operatingSystemServicePack",
                                         "operatingSystemVersion",
                                         "servicePrincipalName"},
                                        &out);
    if (rc != 0) return 0;
    size_t n = 0;
    // Each generated computer has exactly one dNSHostName line, so counting these lines counts the
    // entries.
    for (size_t at = out.find("dNSHostName: "); at != std::string::npos; at = out.find("dNSHostName: ", at + 1)) ++n;
    return n;
}

// Runs both searches the given number of times and prints their medians. False means that one of
// them found a wrong number of computers.
bool Rounds(const char* title, const std::wstring& server, uint16_t port, int computers, int rounds) {
    std::wstring wideFilter;
    (void)webnative::BuildComputerFilter(L"node*", L"", false, false, &wideFilter);
    // The filter is built from the same arguments that SearchOnce passes. Change them in both
    // places, or the two programs no longer ask the same question.
    const std::string filter = plat::ToUtf8(wideFilter);
    std::vector<double> search, ldapsearch;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            // Alternates who goes first: in round 0 turn 0 is the search and turn 1 ldapsearch, in
            // round 1 it is the other way round. Neither side profits every time from what the
            // other left in the caches.
            const bool ours = (turn == 0) == (r % 2 == 0);
            const auto start = std::chrono::steady_clock::now();
            const size_t found = ours ? SearchOnce(server) : LdapsearchOnce(port, filter);
            const double s = Seconds(start);
            // Checked after the clock is read and before the time is stored, so an incomplete
            // answer can't enter the medians as a fast one.
            if (found != static_cast<size_t>(computers)) {
                (void)std::fprintf(stderr, "%s found %zu of %d computers\n", ours ? "search" : "ldapsearch", found,
                                   computers);
                return false;
            }
            (ours ? search : ldapsearch).push_back(s);
        }
    }
    // With medians of 0.10 s for the search and 0.15 s for ldapsearch, the printed ratio is 1.50.
    const double a = Median(search), b = Median(ldapsearch);
    (void)std::printf("%s: %d computers, %d rounds: search %.4f s, ldapsearch %.4f s, ratio ldapsearch/search %.2f\n",
                      title, computers, rounds, a, b, b / a);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int computers = 5000;
    int rounds = 7;
    bool busy = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--computers") && i + 1 < argc)
            computers = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--busy"))
            busy = true;
    }
    // Exit code 2 stands for a set-up that failed, 1 for a round that did.
    nox_test::SlapdPeer slapd;
    std::string why;
    if (!slapd.Start(nox_test::SlapdPeer::Tls::kTestCa, 100, &why)) {
        (void)std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    // The base entries come first in the text, since a directory accepts an entry only below a
    // parent that exists.
    if (!slapd.Add(nox_test::SlapdPeer::BaseLdif("bench", kPassword) + ComputersLdif(computers), &why)) {
        (void)std::fprintf(stderr, "ldapadd: %s\n", why.c_str());
        return 2;
    }
    // The search takes no certificate argument, so the test CA is named in the registry before the
    // first search. ldapsearch gets the same file through LDAPTLS_CACERT.
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform") != ERROR_SUCCESS ||
        plat::RegSetString(key.get(), L"DirectoryTrustAnchorsFile",
                           plat::FromUtf8(nox_test::SlapdPeer::TestCaFile())) != ERROR_SUCCESS)
        return 2;
    const std::wstring server = L"127.0.0.1:" + std::to_wstring(slapd.Port());
    // One warm-up of each: the database's pages in memory, the programs in the cache.
    (void)SearchOnce(server);
    (void)LdapsearchOnce(slapd.Port(), "(cn=node00000)");
    if (!Rounds("idle", server, slapd.Port(), computers, rounds)) return 1;
    if (busy) {
        // A named object, so that the load lasts until the end of the block; a temporary would be
        // destroyed before the rounds begin.
        BusyCores spinners;
        if (!Rounds("busy", server, slapd.Port(), computers, rounds)) return 1;
    }
    return 0;
}
