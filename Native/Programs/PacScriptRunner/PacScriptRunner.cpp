// Run by the platform's proxy answers (WinHttpProxy.cpp) as
//   PacScriptRunner <memory limit in bytes>
// with its request on standard input: four texts, each a 32-bit
// little-endian length and that many bytes: the URL and the host asked
// about, the platform's own definitions (myIpAddress, the look-up table) and
// the script. It writes "ANSWER " and the script's answer to standard output
// and ends with 0; 1 when the script does not load or gives no answer, 2 for
// a request that does not parse.
//
// The script comes from the network: the process lives for one script only.
// Its address space is limited here (not under the sanitizers, which reserve
// more than any limit would allow); the platform watches its time and its
// resident memory and kills it past either limit.
#include <pacparser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Coding.h"

// The sanitizers reserve more address space than any limit would allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NOX_SANITIZED 1
#endif
#endif

namespace {

int SilentErrors(const char*, va_list) { return 0; }

bool ReadAll(std::string* input) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        input->append(buffer, static_cast<size_t>(n));
    }
}

// The next length-prefixed text of the request; false past its end.
bool Next(const std::string& input, size_t* at, std::string* text) {
    if (input.size() - *at < 4) return false;
    const auto length = plat::LoadLe<uint32_t>(input.data() + *at);
    *at += 4;
    if (input.size() - *at < length) return false;
    *text = input.substr(*at, length);
    *at += length;
    return text->find('\0') == std::string::npos;
}

void LimitMemory(const char* bytes) {
#ifndef NOX_SANITIZED
    const unsigned long long limit = std::strtoull(bytes, nullptr, 10);
    if (limit == 0) return;
    rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    (void)::setrlimit(RLIMIT_AS, &lim);
#else
    (void)bytes;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) LimitMemory(argv[1]);
    std::string input, url, host, prelude, script;
    size_t at = 0;
    if (!ReadAll(&input) || !Next(input, &at, &url) || !Next(input, &at, &host) || !Next(input, &at, &prelude) ||
        !Next(input, &at, &script))
        return 2;
    pacparser_set_error_printer(SilentErrors);
    if (!pacparser_init()) return 1;
    int rc = 1;
    if (pacparser_parse_pac_string(prelude.c_str()) && pacparser_parse_pac_string(script.c_str())) {
        const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
        if (answer && *answer) {
            std::printf("ANSWER %s\n", answer);
            rc = std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    // The process ends here, at once: what the engine keeps allocated (its
    // answers are not all freed by its clean-up) goes with it.
    (void)std::fflush(nullptr);
    ::_exit(rc);
}
