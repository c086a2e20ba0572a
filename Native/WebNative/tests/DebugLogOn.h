// The natives' debug log switched on for one test: the product's Path names
// a folder of the test's own with its Logs folder, and the switch is set and
// read anew. When it goes, the product's key is removed and the switch read
// anew (off).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "CipherTools.h"
#include "Frame.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace webnative_test {

class DebugLogOn {
public:
    DebugLogOn() : home_(nox_test::MakeTempFolder("debug-log")) {
        EXPECT_EQ(0, ::mkdir((home_ + "/Logs").c_str(), 0700));
        nox_test::SetMachineString(webnative::kCorvaneKey, L"Path", plat::FromUtf8(home_ + "\\").c_str());
        plat::RegKey web;
        EXPECT_EQ(ERROR_SUCCESS, web.Create(HKEY_LOCAL_MACHINE, webnative::kWebServerKey));
        EXPECT_EQ(ERROR_SUCCESS, plat::RegSetDword(web.get(), webnative::kDebugSwitchValue, 1));
        webnative::ResetDebugSwitchForTests();
    }
    ~DebugLogOn() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, webnative::kCorvaneKey);
        webnative::ResetDebugSwitchForTests();
    }
    DebugLogOn(const DebugLogOn&) = delete;
    DebugLogOn& operator=(const DebugLogOn&) = delete;

    // What the log holds so far.
    std::string Text() const { return nox_test::ReadHostFile(home_ + "/Logs/WebNative.log"); }

private:
    std::string home_;
};

}  // namespace webnative_test
