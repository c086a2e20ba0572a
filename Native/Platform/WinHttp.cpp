// Each request is one libcurl transfer in a multi handle of its own, driven
// by the thread that sends or reads (curl_multi_perform and curl_multi_poll)
// and woken by a close from another thread (curl_multi_wakeup, the one call
// that thread makes). The body is buffered up to kMaxBuffered bytes; beyond
// that the transfer is paused until the reader takes what is there.
#include "ErrorResults.h"
#include "WinHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "CurlLibrary.h"
#include "Errors.h"
#include "Handle.h"
#include "NameResolver.h"
#include "Registry.h"
#include "Secret.h"
#include "Text.h"

#pragma GCC visibility pop

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxBuffered = 1 << 20;
constexpr int kMaxRedirects = 10;
// Answers one send takes in: the authentication legs libcurl runs by itself
// (NTLM's three, a Digest's two) fit. The transfer ends when a fourth
// begins, so a peer that challenges without end gets at most four requests.
constexpr int kMaxAnswersPerSend = 3;
constexpr int kPollMs = 200;

struct Timeouts {
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};

struct ProxySetting {
    bool set = false;
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring proxy, bypass;
};

class SessionObject : public plat::HandleObject {
public:
    std::wstring agent;
    ProxySetting proxy;
    Timeouts timeouts;
};

class ConnectObject : public plat::HandleObject {
public:
    std::shared_ptr<SessionObject> session;
    std::string host;
    uint16_t port = 0;
};

class RequestObject : public plat::HandleObject {
public:
    ~RequestObject() override { EndTransfer(); }

    std::shared_ptr<ConnectObject> connect;
    std::string verb = "GET";
    std::string object;
    bool secure = false;
    std::vector<std::string> headers;
    ProxySetting proxy;
    Timeouts timeouts;
    plat::SecretString optionUser, optionPassword;  // answered on a challenge, never by Basic
    DWORD proxyScheme = 0, serverScheme = 0;
    plat::SecretString proxyUser, proxyPassword, serverUser, serverPassword;

    // The transfer.
    std::mutex wakeLock;  // guards multi against a close from another thread
    std::unique_ptr<CURLM, plat::CurlMultiFree> multi;
    std::unique_ptr<CURL, plat::CurlFree> easy;
    std::unique_ptr<curl_slist, plat::CurlListFree> headerList, resolveList;
    std::string url;
    std::string userPwdScratch;
    std::atomic<bool> cancelled{false};
    std::vector<std::string> answer;  // header lines of the last answer
    std::string body;
    size_t bodyAt = 0;
    bool paused = false, bodyStarted = false, done = false, sent = false;
    int answers = 0;          // final answers of the transfer, challenges included
    bool answersCut = false;  // the transfer was ended at kMaxAnswersPerSend; the last answer stands
    CURLcode result = CURLE_OK;
    Clock::time_point lastProgress;

    void EndTransfer() {
        std::lock_guard<std::mutex> lock(wakeLock);
        if (multi && easy) plat::Curl()->multi_remove_handle(multi.get(), easy.get());
        easy.reset();
        multi.reset();
    }
};

std::string Narrow(const wchar_t* text) { return text ? plat::ToUtf8(text) : std::string(); }

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A host is a name or an address: letters, digits, '-', '.', and ':' for IPv6.
bool IsPlainHost(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    // A colon only in an IPv6 address: never a port or anything after it.
    in6_addr v6{};
    return host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// 0 and a resolve entry "host:port:address" pinning host for libcurl, or no
// entry for an address; ERROR_WINHTTP_NAME_NOT_RESOLVED.
DWORD Pin(const std::string& host, uint16_t port, std::unique_ptr<curl_slist, plat::CurlListFree>* list) {
    if (IsAddressLiteral(host)) return ERROR_SUCCESS;
    std::vector<std::string> addresses;
    if (plat::ResolveDiscoveryName(plat::FromUtf8(host), &addresses) != ERROR_SUCCESS || addresses.empty())
        return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    const std::string entry = host + ":" + std::to_string(port) + ":" + addresses.front();
    curl_slist* l = plat::Curl()->slist_append(list->release(), entry.c_str());
    if (!l) return ERROR_NOT_ENOUGH_MEMORY;
    list->reset(l);
    return ERROR_SUCCESS;
}

DWORD MapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT:
            return ERROR_WINHTTP_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return line.size() >= n && plat::EqualsNoCaseA(line.substr(0, n), prefix);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t a = 0;
    while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
    return s.substr(a);
}

// The value of the last answer's header of that name; false when absent.
bool AnswerHeader(const RequestObject& r, const std::string& name, std::string* value) {
    for (const std::string& line : r.answer) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (plat::EqualsNoCaseA(Trim(line.substr(0, colon)), name)) {
            *value = Trim(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

long AnswerStatus(const RequestObject& r) {
    if (r.answer.empty() || !StartsWithNoCase(r.answer.front(), "HTTP/")) return 0;
    const size_t space = r.answer.front().find(' ');
    if (space == std::string::npos) return 0;
    return std::strtol(r.answer.front().c_str() + space + 1, nullptr, 10);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<RequestObject*>(user);
    const std::string line(data, size * count);
    if (StartsWithNoCase(line, "HTTP/")) {
        const size_t space = line.find(' ');
        const long status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        if (status >= 200 && ++r->answers > kMaxAnswersPerSend) {
            r->answersCut = true;
            return 0;  // ends the transfer; the answer before this one is kept
        }
        r->answer.clear();
    }
    const std::string trimmed = Trim(line);
    if (!trimmed.empty()) r->answer.push_back(trimmed);
    r->lastProgress = Clock::now();
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<RequestObject*>(user);
    if (r->body.size() - r->bodyAt >= kMaxBuffered) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    r->body.append(data, size * count);
    r->bodyStarted = true;
    r->lastProgress = Clock::now();
    return size * count;
}

// The proxy that applies to the request, as "host:port", or empty.
std::string EffectiveProxy(const RequestObject& r, const std::string& targetHost) {
    ProxySetting p = r.proxy.set ? r.proxy : r.connect->session->proxy;
    if (p.accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
        plat::WinHttpProxyInfo info;
        if (!WinHttpGetDefaultProxyConfiguration(&info)) return {};
        p.accessType = info.accessType;
        p.proxy = info.proxy;
        p.bypass = info.proxyBypass;
    }
    if (p.accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || p.proxy.empty()) return {};
    // The bypass list: "<local>" (a name without a dot), names, "*.suffix".
    const std::string bypass = plat::ToUtf8(p.bypass);
    size_t at = 0;
    while (at < bypass.size()) {
        size_t end = bypass.find_first_of("; ", at);
        if (end == std::string::npos) end = bypass.size();
        const std::string entry = bypass.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        if (entry == "<local>" && targetHost.find('.') == std::string::npos) return {};
        if (plat::EqualsNoCaseA(entry, targetHost)) return {};
        if (entry.size() > 1 && entry[0] == '*' && targetHost.size() >= entry.size() - 1 &&
            plat::EqualsNoCaseA(targetHost.substr(targetHost.size() - (entry.size() - 1)), entry.substr(1)))
            return {};
    }
    std::string list = plat::ToUtf8(p.proxy);
    std::string first = list.substr(0, list.find(';'));
    const size_t eq = first.find('=');  // "http=host:port"
    if (eq != std::string::npos) first = first.substr(eq + 1);
    if (first.rfind("http://", 0) == 0) first = first.substr(7);
    return Trim(first);
}

// A secret as UTF-8 in a wiping string, for the one call that copies it.
plat::SecretBytes SecretUtf8(const plat::SecretString& secret) {
    std::string text = plat::ToUtf8(secret.str());
    plat::SecretBytes bytes(text.c_str());
    plat::WipeSecret(text);
    return bytes;
}

long CurlScheme(DWORD scheme) {
    switch (scheme) {
        case WINHTTP_AUTH_SCHEME_BASIC:
            return static_cast<long>(CURLAUTH_BASIC);
        case WINHTTP_AUTH_SCHEME_DIGEST:
            return static_cast<long>(CURLAUTH_DIGEST);
        case WINHTTP_AUTH_SCHEME_NTLM:
            return static_cast<long>(CURLAUTH_NTLM);
        case WINHTTP_AUTH_SCHEME_NEGOTIATE:
            return static_cast<long>(CURLAUTH_NEGOTIATE);
        default:
            return 0;
    }
}

// Builds the transfer for r's URL (url: its scheme, host, port and path
// already set) and adds it to a new multi handle.
DWORD StartTransfer(RequestObject& r, const std::string& scheme, const std::string& host, uint16_t port) {
    const plat::CurlCalls* c = plat::Curl();
    r.EndTransfer();
    r.answer.clear();
    r.body.clear();
    r.bodyAt = 0;
    r.paused = r.bodyStarted = r.done = r.answersCut = false;
    r.answers = 0;
    r.result = CURLE_OK;
    r.resolveList.reset();
    std::unique_ptr<CURL, plat::CurlFree> easy(c->easy_init());
    std::unique_ptr<CURLM, plat::CurlMultiFree> multi(c->multi_init());
    if (!easy || !multi) return ERROR_NOT_ENOUGH_MEMORY;
    CURL* h = easy.get();
    const auto setopt = c->easy_setopt;
    setopt(h, CURLOPT_URL, r.url.c_str());
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, their hosts looked up by us
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_USERAGENT, plat::ToUtf8(r.connect->session->agent).c_str());
    setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    setopt(h, CURLOPT_HEADERDATA, &r);
    setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    setopt(h, CURLOPT_WRITEDATA, &r);
    setopt(h, CURLOPT_CUSTOMREQUEST, r.verb == "GET" ? nullptr : r.verb.c_str());
    if (r.verb == "HEAD") setopt(h, CURLOPT_NOBODY, 1L);
    if (r.timeouts.connectMs > 0) setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeouts.connectMs));
    setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);

    const std::string proxy = EffectiveProxy(r, host);
    DWORD rc = ERROR_SUCCESS;
    if (proxy.empty()) {
        setopt(h, CURLOPT_PROXY, "");
        rc = Pin(host, port, &r.resolveList);
    } else {
        const size_t colon = proxy.rfind(':');
        const std::string proxyHost = colon == std::string::npos ? proxy : proxy.substr(0, colon);
        const long proxyPort = colon == std::string::npos ? 80 : std::strtol(proxy.c_str() + colon + 1, nullptr, 10);
        if (!IsPlainHost(proxyHost) || proxyPort <= 0 || proxyPort > 65535) return ERROR_WINHTTP_INVALID_URL;
        rc = Pin(proxyHost, static_cast<uint16_t>(proxyPort), &r.resolveList);
        setopt(h, CURLOPT_PROXY, ("http://" + proxyHost).c_str());
        setopt(h, CURLOPT_PROXYPORT, proxyPort);
        if (r.proxyScheme) {
            setopt(h, CURLOPT_PROXYAUTH, CurlScheme(r.proxyScheme));
            setopt(h, CURLOPT_PROXYUSERNAME, SecretUtf8(r.proxyUser).c_str());
            setopt(h, CURLOPT_PROXYPASSWORD, SecretUtf8(r.proxyPassword).c_str());
        } else if (!r.optionUser.empty() || !r.optionPassword.empty()) {
            setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_NTLM | CURLAUTH_NEGOTIATE));
            setopt(h, CURLOPT_PROXYUSERNAME, SecretUtf8(r.optionUser).c_str());
            setopt(h, CURLOPT_PROXYPASSWORD, SecretUtf8(r.optionPassword).c_str());
        }
    }
    if (rc) return rc;
    if (r.serverScheme) {
        setopt(h, CURLOPT_HTTPAUTH, CurlScheme(r.serverScheme));
        setopt(h, CURLOPT_USERNAME, SecretUtf8(r.serverUser).c_str());
        setopt(h, CURLOPT_PASSWORD, SecretUtf8(r.serverPassword).c_str());
    }
    if (r.resolveList) setopt(h, CURLOPT_RESOLVE, r.resolveList.get());
    r.headerList.reset();
    for (const std::string& line : r.headers) {
        curl_slist* l = c->slist_append(r.headerList.release(), line.c_str());
        if (!l) return ERROR_NOT_ENOUGH_MEMORY;
        r.headerList.reset(l);
    }
    if (r.headerList) setopt(h, CURLOPT_HTTPHEADER, r.headerList.get());
    (void)scheme;
    if (c->multi_add_handle(multi.get(), h) != CURLM_OK) return ERROR_NOT_ENOUGH_MEMORY;
    {
        std::lock_guard<std::mutex> lock(r.wakeLock);
        r.easy = std::move(easy);
        r.multi = std::move(multi);
    }
    r.lastProgress = Clock::now();
    return ERROR_SUCCESS;
}

// Runs the transfer until ready() holds or it ends: 0, or the error.
template <class Ready>
DWORD Drive(RequestObject& r, int timeoutMs, Ready ready) {
    const plat::CurlCalls* c = plat::Curl();
    for (;;) {
        if (r.cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (!r.done) {
            int running = 0;
            c->multi_perform(r.multi.get(), &running);
            int left = 0;
            while (CURLMsg* m = c->multi_info_read(r.multi.get(), &left)) {
                if (m->msg == CURLMSG_DONE) {
                    r.done = true;
                    r.result = m->data.result;
                }
            }
        }
        if (ready()) return ERROR_SUCCESS;
        if (r.done) return r.result == CURLE_OK || r.answersCut ? ERROR_SUCCESS : MapCurlError(r.result);
        if (r.paused) return ERROR_SUCCESS;
        if (timeoutMs > 0 && Clock::now() - r.lastProgress > std::chrono::milliseconds(timeoutMs))
            return ERROR_WINHTTP_TIMEOUT;
        c->multi_poll(r.multi.get(), nullptr, 0, kPollMs, nullptr);
    }
}

template <class T>
std::shared_ptr<T> Lookup(HINTERNET handle) {
    auto object = plat::LookupHandleAs<T>(handle);
    if (!object) SetLastError(plat::LookupHandle(handle) ? ERROR_WINHTTP_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    return object;
}

BOOL Fail(DWORD error) { return plat::FailWith(error); }

// Hands a request, or a session whose requests take it up, to set; false when
// handle is neither.
template <class Set>
bool SetOnRequestOrSession(HINTERNET handle, Set&& set) {
    if (auto r = plat::LookupHandleAs<RequestObject>(handle)) {
        set(*r);
        return true;
    }
    if (auto s = plat::LookupHandleAs<SessionObject>(handle)) {
        set(*s);
        return true;
    }
    return false;
}

// The URL of scheme, host, port and object, the object encoded as a path.
DWORD BuildUrl(const std::string& scheme, const std::string& host, uint16_t port, const std::string& object,
               std::string* url) {
    const plat::CurlCalls* c = plat::Curl();
    std::unique_ptr<CURLU, plat::CurlUrlFree> u(c->url());
    if (!u) return ERROR_NOT_ENOUGH_MEMORY;
    std::string path = object.empty() || object[0] != '/' ? "/" + object : object;
    if (c->url_set(u.get(), CURLUPART_SCHEME, scheme.c_str(), 0) != CURLUE_OK ||
        c->url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        c->url_set(u.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return ERROR_WINHTTP_INVALID_URL;
    if (port != 0 && c->url_set(u.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK)
        return ERROR_WINHTTP_INVALID_URL;
    char* text = nullptr;
    if (c->url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return ERROR_WINHTTP_INVALID_URL;
    *url = text;
    c->free(text);
    return ERROR_SUCCESS;
}

// Scheme, host and port of an absolute URL (a redirect's).
DWORD SplitUrl(const std::string& url, std::string* scheme, std::string* host, uint16_t* port) {
    const plat::CurlCalls* c = plat::Curl();
    std::unique_ptr<CURLU, plat::CurlUrlFree> u(c->url());
    if (!u || c->url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return ERROR_WINHTTP_INVALID_URL;
    auto part = [&](CURLUPart which, unsigned flags, std::string* out) {
        char* text = nullptr;
        if (c->url_get(u.get(), which, &text, flags) != CURLUE_OK || !text) return false;
        *out = text;
        c->free(text);
        return true;
    };
    std::string p;
    if (!part(CURLUPART_SCHEME, 0, scheme) || !part(CURLUPART_HOST, 0, host) ||
        !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &p))
        return ERROR_WINHTTP_INVALID_URL;
    *port = static_cast<uint16_t>(std::strtol(p.c_str(), nullptr, 10));
    return ERROR_SUCCESS;
}

DWORD SendAndReceiveHeaders(RequestObject& r) {
    std::string scheme = r.secure ? "https" : "http";
    std::string host = r.connect->host;
    uint16_t port = r.connect->port ? r.connect->port : (r.secure ? 443 : 80);
    DWORD rc = BuildUrl(scheme, host, r.connect->port, r.object, &r.url);
    if (rc) return rc;
    for (int redirects = 0;; ++redirects) {
        rc = StartTransfer(r, scheme, host, port);
        if (rc) return rc;
        rc = Drive(r, r.timeouts.receiveMs, [&] { return r.bodyStarted; });
        if (rc) return rc;
        const long status = AnswerStatus(r);
        std::string location;
        if (status < 300 || status > 399 || status == 304 || !AnswerHeader(r, "Location", &location)) break;
        if (redirects >= kMaxRedirects) return ERROR_WINHTTP_REDIRECT_FAILED;
        char* next = nullptr;
        if (plat::Curl()->easy_getinfo(r.easy.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
            return ERROR_WINHTTP_REDIRECT_FAILED;
        std::string nextUrl = next, nextScheme, nextHost;
        uint16_t nextPort = 0;
        if (SplitUrl(nextUrl, &nextScheme, &nextHost, &nextPort) != ERROR_SUCCESS) return ERROR_WINHTTP_REDIRECT_FAILED;
        if ((nextScheme != "http" && nextScheme != "https") || (scheme == "https" && nextScheme == "http"))
            return ERROR_WINHTTP_REDIRECT_FAILED;
        scheme = nextScheme;
        host = nextHost;
        port = nextPort;
        r.url = nextUrl;
    }
    return ERROR_SUCCESS;
}

void ToSystemTime(time_t t, SYSTEMTIME* st) {
    tm parts{};
    gmtime_r(&t, &parts);
    st->wYear = static_cast<WORD>(parts.tm_year + 1900);
    st->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    st->wDay = static_cast<WORD>(parts.tm_mday);
    st->wHour = static_cast<WORD>(parts.tm_hour);
    st->wMinute = static_cast<WORD>(parts.tm_min);
    st->wSecond = static_cast<WORD>(parts.tm_sec);
    st->wMilliseconds = 0;
}

DWORD SchemeOf(const std::string& word) {
    if (plat::EqualsNoCaseA(word, "Basic")) return WINHTTP_AUTH_SCHEME_BASIC;
    if (plat::EqualsNoCaseA(word, "NTLM")) return WINHTTP_AUTH_SCHEME_NTLM;
    if (plat::EqualsNoCaseA(word, "Passport1.4")) return WINHTTP_AUTH_SCHEME_PASSPORT;
    if (plat::EqualsNoCaseA(word, "Digest")) return WINHTTP_AUTH_SCHEME_DIGEST;
    if (plat::EqualsNoCaseA(word, "Negotiate")) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    return 0;
}

}  // namespace

HINTERNET WinHttpOpen(const wchar_t* agent, DWORD accessType, const wchar_t* proxy, const wchar_t* bypass, DWORD) {
    try {
        if (!plat::Curl()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        auto s = std::make_shared<SessionObject>();
        s->agent = agent ? agent : L"";
        s->proxy.set = true;
        s->proxy.accessType = accessType;
        if (accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
            if (!proxy || !*proxy) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            s->proxy.proxy = proxy;
            s->proxy.bypass = bypass ? bypass : L"";
        }
        return plat::NewHandle(s);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HINTERNET WinHttpConnect(HINTERNET session, const wchar_t* server, INTERNET_PORT port, DWORD) {
    try {
        auto s = Lookup<SessionObject>(session);
        if (!s) return nullptr;
        const std::string host = Narrow(server);
        if (!IsPlainHost(host)) {
            SetLastError(ERROR_WINHTTP_INVALID_URL);
            return nullptr;
        }
        auto c = std::make_shared<ConnectObject>();
        c->session = s;
        c->host = host;
        c->port = port;
        return plat::NewHandle(c);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, const wchar_t* verb, const wchar_t* object, const wchar_t*,
                             const wchar_t*, const wchar_t**, DWORD flags) {
    try {
        auto c = Lookup<ConnectObject>(connect);
        if (!c) return nullptr;
        auto r = std::make_shared<RequestObject>();
        r->connect = c;
        if (verb && *verb) r->verb = Narrow(verb);
        for (const char ch : r->verb) {
            if (!((ch >= 'A' && ch <= 'Z') || ch == '-')) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
        r->object = Narrow(object);
        r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
        r->timeouts = c->session->timeouts;
        return plat::NewHandle(r);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length, DWORD modifiers) {
    try {
        auto r = Lookup<RequestObject>(request);
        if (!r) return FALSE;
        if (!headers) return Fail(ERROR_INVALID_PARAMETER);
        const std::wstring text =
            length == static_cast<DWORD>(-1) ? std::wstring(headers) : std::wstring(headers, length);
        std::string all = plat::ToUtf8(text);
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find("\r\n", at);
            if (end == std::string::npos) end = all.size();
            const std::string line = Trim(all.substr(at, end - at));
            at = end + 2;
            if (line.empty()) continue;
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos)
                return Fail(ERROR_INVALID_PARAMETER);
            const std::string name = Trim(line.substr(0, colon));
            if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
                std::erase_if(r->headers, [&](const std::string& h) {
                    const size_t c = h.find(':');
                    return c != std::string::npos && plat::EqualsNoCaseA(Trim(h.substr(0, c)), name);
                });
            }
            r->headers.push_back(line);
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
    try {
        if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
        if (option == WINHTTP_OPTION_PROXY) {
            const auto* info = static_cast<const plat::WinHttpProxyInfo*>(buffer);
            ProxySetting p{true, info->accessType, info->proxy, info->proxyBypass};
            if (SetOnRequestOrSession(handle, [&](auto& object) { object.proxy = p; })) return TRUE;
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        }
        if (option == WINHTTP_OPTION_PROXY_USERNAME || option == WINHTTP_OPTION_PROXY_PASSWORD) {
            auto r = Lookup<RequestObject>(handle);
            if (!r) return FALSE;
            std::wstring text(static_cast<const wchar_t*>(buffer), length);
            if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
            (option == WINHTTP_OPTION_PROXY_USERNAME ? r->optionUser : r->optionPassword).Assign(text.c_str());
            plat::WipeSecret(text);
            return TRUE;
        }
        return Fail(ERROR_INVALID_PARAMETER);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int, int connectMs, int sendMs, int receiveMs) {
    Timeouts t{connectMs, sendMs, receiveMs};
    if (SetOnRequestOrSession(handle, [&](auto& object) { object.timeouts = t; })) return TRUE;
    return Fail(ERROR_INVALID_HANDLE);
}

BOOL WinHttpSendRequest(HINTERNET request, const wchar_t*, DWORD, const void*, DWORD, DWORD, uintptr_t) {
    try {
        auto r = Lookup<RequestObject>(request);
        if (!r) return FALSE;
        r->sent = true;
        const DWORD rc = SendAndReceiveHeaders(*r);
        return rc ? Fail(rc) : TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpReceiveResponse(HINTERNET request, void*) {
    auto r = Lookup<RequestObject>(request);
    if (!r) return FALSE;
    if (!r->sent || r->answer.empty()) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const wchar_t* name, void* buffer, DWORD* length, DWORD*) {
    try {
        auto r = Lookup<RequestObject>(request);
        if (!r) return FALSE;
        if (!length) return Fail(ERROR_INVALID_PARAMETER);
        if (r->answer.empty()) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        const DWORD level = infoLevel & 0xFFFF;
        std::string value;
        if (level == WINHTTP_QUERY_STATUS_CODE) {
            value = std::to_string(AnswerStatus(*r));
        } else if (level == WINHTTP_QUERY_CONTENT_LENGTH) {
            if (!AnswerHeader(*r, "Content-Length", &value)) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        } else if (level == WINHTTP_QUERY_LAST_MODIFIED) {
            if (!AnswerHeader(*r, "Last-Modified", &value)) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        } else if (level == WINHTTP_QUERY_CUSTOM && name) {
            if (!AnswerHeader(*r, Narrow(name), &value)) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        } else {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) {
            if (*length < sizeof(DWORD) || !buffer) {
                *length = sizeof(DWORD);
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end || n > 0xFFFFFFFFull) return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
            const DWORD v = static_cast<DWORD>(n);
            std::memcpy(buffer, &v, sizeof v);
            *length = sizeof v;
            return TRUE;
        }
        if (infoLevel & WINHTTP_QUERY_FLAG_SYSTEMTIME) {
            if (*length < sizeof(SYSTEMTIME) || !buffer) {
                *length = sizeof(SYSTEMTIME);
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            const time_t t = plat::Curl()->getdate(value.c_str(), nullptr);
            if (t < 0) return Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
            SYSTEMTIME st{};
            ToSystemTime(t, &st);
            std::memcpy(buffer, &st, sizeof st);
            *length = sizeof st;
            return TRUE;
        }
        const std::wstring text = plat::FromUtf8(value);
        const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        if (!buffer || *length < bytes) {
            *length = bytes;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, text.c_str(), bytes);
        *length = bytes - sizeof(wchar_t);
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target) {
    auto r = Lookup<RequestObject>(request);
    if (!r) return FALSE;
    if (!supported || !first || !target) return Fail(ERROR_INVALID_PARAMETER);
    const long status = AnswerStatus(*r);
    const char* header = status == 407 ? "Proxy-Authenticate" : status == 401 ? "WWW-Authenticate" : nullptr;
    if (!header) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    *supported = *first = 0;
    for (const std::string& line : r->answer) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !plat::EqualsNoCaseA(Trim(line.substr(0, colon)), header)) continue;
        const std::string value = Trim(line.substr(colon + 1));
        const DWORD scheme = SchemeOf(value.substr(0, value.find(' ')));
        if (!scheme) continue;
        if (!*first) *first = scheme;
        *supported |= scheme;
    }
    *target = status == 407 ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER;
    if (!*supported) return Fail(ERROR_INVALID_DATA);
    return TRUE;
}

BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, const wchar_t* user, const wchar_t* password,
                           void*) {
    auto r = Lookup<RequestObject>(request);
    if (!r) return FALSE;
    if (!CurlScheme(scheme) || (target != WINHTTP_AUTH_TARGET_PROXY && target != WINHTTP_AUTH_TARGET_SERVER))
        return Fail(ERROR_INVALID_PARAMETER);
    if (target == WINHTTP_AUTH_TARGET_PROXY) {
        r->proxyScheme = scheme;
        r->proxyUser.Assign(user ? user : L"");
        r->proxyPassword.Assign(password ? password : L"");
    } else {
        r->serverScheme = scheme;
        r->serverUser.Assign(user ? user : L"");
        r->serverPassword.Assign(password ? password : L"");
    }
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
    try {
        auto r = Lookup<RequestObject>(request);
        if (!r) return FALSE;
        if (!read || (!buffer && toRead)) return Fail(ERROR_INVALID_PARAMETER);
        *read = 0;
        if (!r->multi) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        if (r->bodyAt == r->body.size()) {
            r->body.clear();
            r->bodyAt = 0;
            if (r->paused) {
                r->paused = false;
                r->lastProgress = Clock::now();
                plat::Curl()->easy_pause(r->easy.get(), CURLPAUSE_CONT);
            }
            const DWORD rc = Drive(*r, r->timeouts.receiveMs, [&] { return r->bodyAt < r->body.size(); });
            if (rc && r->bodyAt == r->body.size()) return Fail(rc);
        }
        if (r->cancelled) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
        const size_t n = std::min<size_t>(toRead, r->body.size() - r->bodyAt);
        if (n) std::memcpy(buffer, r->body.data() + r->bodyAt, n);
        r->bodyAt += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    if (auto r = plat::LookupHandleAs<RequestObject>(handle)) {
        r->cancelled = true;
        std::lock_guard<std::mutex> lock(r->wakeLock);
        if (r->multi) plat::Curl()->multi_wakeup(r->multi.get());
    }
    const DWORD rc = plat::CloseHandleEntry(handle);
    return rc ? Fail(rc) : TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    try {
        if (!config) return Fail(ERROR_INVALID_PARAMETER);
        *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
        plat::RegKey key;
        if (key.Open(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings") !=
            ERROR_SUCCESS)
            return TRUE;
        DWORD value = 0;
        if (plat::RegGetDword(key.get(), L"AutoDetect", &value) == ERROR_SUCCESS) config->fAutoDetect = value ? 1 : 0;
        (void)plat::RegGetString(key.get(), L"AutoConfigURL", &config->lpszAutoConfigUrl);
        DWORD enabled = 0;
        if (plat::RegGetDword(key.get(), L"ProxyEnable", &enabled) == ERROR_SUCCESS && enabled) {
            (void)plat::RegGetString(key.get(), L"ProxyServer", &config->lpszProxy);
            (void)plat::RegGetString(key.get(), L"ProxyOverride", &config->lpszProxyBypass);
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, const plat::WinHttpAutoProxyOptions* options,
                           plat::WinHttpProxyInfo* info) {
    try {
        auto s = Lookup<SessionObject>(session);
        if (!s) return FALSE;
        if (!url || !options || !info) return Fail(ERROR_INVALID_PARAMETER);
        return plat::WinHttpSession(s->agent).GetProxyForUrl(url, *options, info);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
