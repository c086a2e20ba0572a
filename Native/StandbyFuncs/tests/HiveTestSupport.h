// Guest folders with real hive files for the offline edit tests: blank hives
// written by tests/hive/hive_tool.py, filled and read back through
// python3-hivex, so every check reads the file as an outside tool sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"

namespace hive_test {

inline const char* kPython = "/usr/bin/python3";

inline std::string Tool() { return std::string(NOX_SOURCE_DIR) + "/Native/StandbyFuncs/tests/hive/hive_tool.py"; }

inline int Run(const std::string& command, std::string* output = nullptr) {
    return nox_test::RunCommand(command, output);
}

inline bool HaveHivex() { return Run(std::string(kPython) + " -c 'import hivex'") == 0; }

#define REQUIRE_HIVEX()                                                                                           \
    do {                                                                                                          \
        if (!hive_test::HaveHivex()) GTEST_SKIP() << "python3-hivex is not installed (package python3-hivex)";    \
        if (geteuid() != 0) GTEST_SKIP() << "needs root: loading a hive takes the backup and restore privileges"; \
    } while (0)

// A blank hive at hostPath filled with the given key and value lines (see hive_tool.py).
inline void MakeHive(const std::string& hostPath, const std::vector<std::string>& lines) {
    std::string out;
    ASSERT_EQ(Run(std::string(kPython) + " " + Tool() + " blank '" + hostPath + "'", &out), 0) << out;
    std::string linesFile = hostPath + ".lines";
    {
        std::ofstream f(linesFile);
        for (const std::string& line : lines) f << line << "\n";
    }
    ASSERT_EQ(Run(std::string(kPython) + " " + Tool() + " fill '" + hostPath + "' '" + linesFile + "'", &out), 0)
        << out;
    std::filesystem::remove(linesFile);
}

// Every key ("K path") and value ("V path|name" -> "type|hex") of a hive.
using HiveDump = std::map<std::string, std::string>;

inline HiveDump Dump(const std::string& hostPath) {
    std::string out;
    HiveDump dump;
    EXPECT_EQ(Run(std::string(kPython) + " " + Tool() + " dump '" + hostPath + "'", &out), 0) << out;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("K ", 0) == 0) {
            dump[line] = "";
        } else if (line.rfind("V ", 0) == 0) {
            size_t last = line.rfind('|');
            size_t type = line.rfind('|', last - 1);
            dump[line.substr(0, type)] = line.substr(type + 1);
        }
    }
    return dump;
}

inline std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}
inline std::string Sz(const std::wstring& text) {
    return "1|" + Hex(plat::ToUtf16LeBytes(text) + std::string(2, '\0'));
}
inline std::string ExpandSz(const std::wstring& text) {
    return "2|" + Hex(plat::ToUtf16LeBytes(text) + std::string(2, '\0'));
}
inline std::string Dword(uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return "4|" + Hex(b);
}
inline std::string Multi(const std::vector<std::wstring>& texts) {
    std::string b;
    for (const auto& t : texts) b += plat::ToUtf16LeBytes(t) + std::string(2, '\0');
    return "7|" + Hex(b + std::string(2, '\0'));
}
inline std::string Binary(const std::string& bytes) { return "3|" + Hex(bytes); }

// after must equal before with the given entries set (keys map to "").
inline void ExpectOnlyChanged(const HiveDump& before, const HiveDump& after, const HiveDump& changes) {
    HiveDump expect = before;
    for (const auto& c : changes) expect[c.first] = c.second;
    for (const auto& e : expect) {
        auto it = after.find(e.first);
        if (it == after.end()) {
            ADD_FAILURE() << "missing after the edit: " << e.first;
        } else {
            EXPECT_EQ(it->second, e.second) << e.first;
        }
    }
    for (const auto& a : after) {
        if (!expect.count(a.first)) ADD_FAILURE() << "unexpected after the edit: " << a.first << " = " << a.second;
    }
}

// A guest's Windows folder with SYSTEM and SOFTWARE hives.
struct Guest {
    std::string windows;  // host path of the Windows folder
    std::string System() const { return windows + "/System32/config/SYSTEM"; }
    std::string Software() const { return windows + "/System32/config/SOFTWARE"; }
    std::wstring Folder() const { return plat::FromUtf8(windows); }
};

inline Guest MakeGuest(const std::vector<std::string>& system, const std::vector<std::string>& software) {
    Guest g;
    g.windows = nox_test::MakeTempFolder("guest") + "/Windows";
    std::filesystem::create_directories(g.windows + "/System32/config");
    std::filesystem::create_directories(g.windows + "/System32/Drivers");
    if (!system.empty()) MakeHive(g.System(), system);
    if (!software.empty()) MakeHive(g.Software(), software);
    return g;
}

}  // namespace hive_test
