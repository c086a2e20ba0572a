// libcurl for the platform's HTTP services (WinHttp.h, WinHttpProxy.h),
// loaded with the first use, not with the platform library: with the
// libraries it needs in turn (TLS, Kerberos, LDAP and more) it made every
// process of the system take about 10 ms longer to start. Internal to the
// platform library.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace plat {

// The libcurl calls used, each named without its "curl_" prefix.
// clang-format off
#define NOX_CURL_CALLS(X) \
    X(global_init) X(url) X(url_set) X(url_get) X(url_cleanup) X(free) X(slist_append) X(slist_free_all) \
    X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_cleanup) X(easy_pause) X(multi_init) \
    X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) \
    X(multi_cleanup) X(getdate)
// clang-format on

struct CurlCalls {
#define NOX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    NOX_CURL_CALLS(NOX_CURL_MEMBER)
#undef NOX_CURL_MEMBER
};

// The calls, libcurl loaded and initialised once; null when it cannot be.
const CurlCalls* Curl();

struct CurlUrlFree {
    void operator()(CURLU* url) const { Curl()->url_cleanup(url); }
};
struct CurlFree {
    void operator()(CURL* handle) const { Curl()->easy_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
};
struct CurlMultiFree {
    void operator()(CURLM* multi) const { Curl()->multi_cleanup(multi); }
};

}  // namespace plat
