// What the tests that check a library in a child process of their own share:
// a check that ends the child with its line number, and the parts of a path.
#pragma once

#include <cstdio>
#include <string>

// In a child's function: ends it with the line number of the first condition
// that does not hold, and says which on standard error.
#define CHILD_CHECK(condition)                                                         \
    do {                                                                               \
        if (!(condition)) {                                                            \
            (void)std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return __LINE__;                                                           \
        }                                                                              \
    } while (0)

namespace child_test {

inline std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
inline std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace child_test
