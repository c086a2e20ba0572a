#include "SecretInput.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr size_t kMostBytes = 4096;

}  // namespace

bool ReadSecretLines(const std::string& file, size_t count, std::vector<SecretString>* lines, std::string* error) {
    lines->clear();
    UniqueFd owned(file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    const int fd = file.empty() ? 0 : owned.Get();
    if (fd < 0) return *error = "the file " + file + " cannot be opened", false;
    if (!file.empty()) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            return *error = "the file " + file + " must be a file of this user with mode 0600", false;
    }
    // Read only as far as the lines asked for: what follows on standard input stays there.
    std::string text;
    char byte = 0;
    size_t ends = 0;
    while (ends < count && text.size() < kMostBytes) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.push_back(byte);
        if (byte == '\n') ++ends;
    }
    WipeSecret(&byte, 1);
    size_t at = 0;
    while (lines->size() < count && at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t stop = end;
        if (stop > at && text[stop - 1] == '\r') --stop;
        std::string line = text.substr(at, stop - at);
        std::wstring wide = FromUtf8(line);
        WipeSecret(line);
        lines->emplace_back(std::move(wide));
        WipeSecret(wide);
        at = end + 1;
    }
    WipeSecret(text);
    const bool complete = lines->size() == count &&
                          std::none_of(lines->begin(), lines->end(), [](const SecretString& s) { return s.empty(); });
    if (!complete) {
        lines->clear();
        *error = count == 1 ? "no password was given" : "fewer than " + std::to_string(count) + " lines were given";
        return false;
    }
    return true;
}

}  // namespace plat
