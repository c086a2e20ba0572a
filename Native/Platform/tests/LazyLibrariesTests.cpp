// Libraries the platform loads only when a service first needs them, so that
// a process that never uses the service does not pay for loading them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Errors.h"
#include "WinHttpProxy.h"

namespace {

bool Loaded(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace

TEST(LazyLibraries, LibcurlComesInWithTheFirstProxyQuestion) {
    ASSERT_FALSE(Loaded("libcurl.so.4")) << "loaded with the platform library";
    // A script address no server answers at: the question fails, but only
    // after libcurl was loaded to fetch it.
    plat::WinHttpSession session(L"Lazy Test Agent");
    plat::WinHttpAutoProxyOptions options;
    options.flags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.autoConfigUrl = L"http://127.0.0.1:1/proxy.pac";
    plat::WinHttpProxyInfo info;
    EXPECT_FALSE(session.GetProxyForUrl(L"http://www.example.org/", options, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT), ::GetLastError());
    EXPECT_TRUE(Loaded("libcurl.so.4"));
}
