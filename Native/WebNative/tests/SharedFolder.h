// A fresh folder below /tmp that every account may enter and write, for tests
// that act as another account (the test data root is the owner's alone).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace webnative_test {

// "/tmp/nx-<tag>-XXXXXX" made and opened to all; empty when either fails.
inline std::string FolderForEveryAccount(const std::string& tag) {
    std::string pattern = "/tmp/nx-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::string();
    if (::chmod(pattern.c_str(), 0777) != 0) return std::string();
    return pattern;
}

}  // namespace webnative_test
