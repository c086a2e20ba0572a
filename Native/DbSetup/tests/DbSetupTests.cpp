#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "DbSetup.h"
#include "LoopbackHttp.h"
#include "TestSupport.h"

namespace {

void CopyFile(const std::string& from, const std::string& to) {
    nox_test::WriteHostFile(to, nox_test::ReadHostFile(from));
    ASSERT_EQ(0, ::chmod(to.c_str(), 0700));
}

// libDbSetup.so in a private installation: <home>/BIN beside <home>/TOMCAT/lib
// with the setup classes and the JDBC drivers.
std::string MakeHome() {
    const std::string home = nox_test::MakeTempFolder("home");
    for (const char* dir : {"/BIN", "/TOMCAT", "/TOMCAT/lib"}) EXPECT_EQ(0, ::mkdir((home + dir).c_str(), 0700));
    CopyFile(NOX_DBSETUP_LIBRARY, home + "/BIN/libDbSetup.so");
    for (const char* jar : {"postgresql.jar", "sqlite-jdbc.jar", "vantor-setup-sql.jar"})
        CopyFile(std::string(NOX_SETUP_SERVER_LIB) + "/" + jar, home + "/TOMCAT/lib/" + jar);
    return home;
}

struct SetupLibrary {
    void* handle = nullptr;
    template <class F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }
};

// The library loaded the way its callers load it: the runtime first, then
// the library, both by absolute path. Kept for the test program's life.
const SetupLibrary& Loaded() {
    static SetupLibrary lib = [] {
        SetupLibrary l;
        if (!::dlopen(NOX_JVM_LIBRARY, RTLD_NOW | RTLD_LOCAL)) return l;
        l.handle = ::dlopen((MakeHome() + "/BIN/libDbSetup.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        return l;
    }();
    return lib;
}

}  // namespace

// Runs first: the program has not loaded the Java runtime yet.
TEST(DbSetup, DoesNotLoadWithoutTheJavaRuntime) {
    if (::dlopen("libjvm.so", RTLD_NOW | RTLD_NOLOAD)) GTEST_SKIP() << "the Java runtime is already loaded";
    const std::string home = MakeHome();
    EXPECT_EQ(nullptr, ::dlopen((home + "/BIN/libDbSetup.so").c_str(), RTLD_NOW | RTLD_LOCAL));
    EXPECT_NE(nullptr, std::strstr(::dlerror(), "libjvm.so"));
}

// The VM is created once and kept: later calls, also from other threads, use it.
TEST(DbSetup, LaterCallsAndOtherThreadsUseTheKeptVm) {
    const SetupLibrary& lib = Loaded();
    ASSERT_NE(nullptr, lib.handle) << ::dlerror();
    auto pyx = lib.Get<PFN_createJavaDB_PYX_WithOutOverWrite>("createJavaDB_PYX_WithOutOverWrite");
    auto vsphere = lib.Get<PFN_createJavaDB_VSPHERE_WithOverWrite>("createJavaDB_VSPHERE_WithOverWrite");
    ASSERT_TRUE(pyx && vsphere);
    EXPECT_EQ(0, pyx());
    EXPECT_EQ(0, pyx());
    EXPECT_EQ(0, vsphere());
    int fromThread = -2;
    std::thread([&] { fromThread = pyx(); }).join();
    EXPECT_EQ(0, fromThread);
}

// A method that throws yields -1, and the exception does not stay pending for
// the next call.
TEST(DbSetup, AJavaExceptionGivesMinusOne) {
    const SetupLibrary& lib = Loaded();
    ASSERT_NE(nullptr, lib.handle) << ::dlerror();
    auto check = lib.Get<PFN_checkConnection>("checkConnection");
    auto create = lib.Get<PFN_createDBWithoutOverWrite>("createDBWithoutOverWrite");
    auto pyx = lib.Get<PFN_createJavaDB_PYX_WithOutOverWrite>("createJavaDB_PYX_WithOutOverWrite");
    ASSERT_TRUE(check && create && pyx);
    EXPECT_EQ(-1, check(L"db:notaport", L"", L""));
    EXPECT_EQ(-1, create(L"db/x?socketFactory=y:5432", nullptr, nullptr));
    EXPECT_EQ(0, pyx());
}

TEST(DbSetup, CentralManagerProtocolFlag) {
    const SetupLibrary& lib = Loaded();
    ASSERT_NE(nullptr, lib.handle) << ::dlerror();
    auto verify = lib.Get<PFN_getCentralManagerDbTool>("getCentralManagerDbTool");
    ASSERT_NE(nullptr, verify);
    struct Case {
        int flag;
        int status;
        int expected;  // 0 answered, 1 unreachable (https against plain http), 2 account refused
    };
    for (const Case& c : {Case{1, 200, 0}, Case{1, 401, 2}, Case{0, 200, 1}, Case{2, 200, 1}}) {
        SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.status));
        nox_test::LoopbackHttpServer server;
        ASSERT_TRUE(server.Start());
        server.Serve("/", c.status, "central manager");
        EXPECT_EQ(c.expected, verify(L"127.0.0.1", server.Port(), c.flag, L"admin", L"Secret-1"));
        if (c.flag == 1) {
            ASSERT_EQ(1u, server.Requests().size());
            EXPECT_EQ("/", server.Requests()[0].path);
        }
    }
}
