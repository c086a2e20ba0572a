/*
 * Checks which of TMP, TEMP and TMPDIR decides the temporary folder, and what %TEMP% and %TMP%
 * expand to for the user and for the system. The tests change the real environment of the process,
 * so EnvScope objects set the names for one case and put them back before the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Environment.h"

namespace {

// Sets (or, for nullopt, unsets) one host environment name for the scope and
// puts back what it was.
class EnvScope {
public:
    // The old value is copied before the name is changed, because the pointer from getenv may not
    // survive setenv or unsetenv.
    EnvScope(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        // An empty old_ means the name was not set before, which is restored by unsetting it;
        // setting it to "" would be a different state.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the scope. String literals do.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Environment, UserTempFolderLooksAtTmpThenTempThenTheHostsFolder) {
    const std::optional<std::string> unset;
    struct Case {
        const char* what;
        std::optional<std::string> tmp, temp, tmpdir;
        const wchar_t* expected;
    } cases[] = {
        {"TMP first", "/t/tmp", "/t/temp", "/t/tmpdir", L"/t/tmp"},
        {"TEMP without TMP", unset, "/t/temp", "/t/tmpdir", L"/t/temp"},
        {"an empty TMP counts as not set", "", "/t/temp", "/t/tmpdir", L"/t/temp"},
        {"the host's TMPDIR without either", unset, unset, "/t/tmpdir", L"/t/tmpdir"},
        {"an empty TEMP and TMPDIR", unset, "", "", L"/tmp"},
        {"nothing set", unset, unset, unset, L"/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All three names are set or unset in every case, so nothing from the surrounding
        // environment can influence the result.
        EnvScope tmp("TMP", c.tmp), temp("TEMP", c.temp), tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(c.expected, plat::UserTempFolder());
    }
}

TEST(Environment, TempAndTmpOfTheUserFallBackToTheHostsFolder) {
    EnvScope tmp("TMP", std::nullopt), temp("TEMP", "/t/temp"), tmpdir("TMPDIR", "/t/tmpdir");
    EXPECT_EQ(L"/t/temp", plat::ExpandEnvironment(L"%TEMP%", false));
    // An unset TMP goes straight to the host's folder, although TEMP has a value here.
    EXPECT_EQ(L"/t/tmpdir", plat::ExpandEnvironment(L"%TMP%", false));
    // The system's environment names the Windows folder whatever the process has.
    EXPECT_EQ(L"C:\\Windows\\Temp", plat::ExpandEnvironment(L"%TEMP%", true));
}
