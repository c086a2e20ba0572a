/*
 * Loads libcurl at the first call and fills one table of function pointers, which later calls
 * return without loading again.
 */
#include "CurlLibrary.h"

#include <dlfcn.h>

#include <type_traits>

#pragma GCC visibility pop

namespace plat {

const CurlCalls* Curl() {
    // The initialiser runs once, even with concurrent first callers; a failure is kept as null and
    // not retried.
    static const CurlCalls* const calls = []() -> const CurlCalls* {
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static CurlCalls c;
        bool all = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            all = all && fn;
        };
#define NOX_CURL_BIND(name) bind(c.name, "curl_" #name);
        NOX_CURL_CALLS(NOX_CURL_BIND)
#undef NOX_CURL_BIND
        if (!all || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;  // the library stays loaded
        return &c;
    }();
    return calls;
}

}  // namespace plat
