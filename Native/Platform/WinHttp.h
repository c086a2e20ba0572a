// The HTTP client service: sessions, connections and requests with the
// meaning the update manager relies on, on libcurl's multi interface.
//
// - A session holds the agent name, the proxy (none, the machine's default,
//   or named) and the time-outs; a connection a server host and port; a
//   request a verb, an object name, added headers, proxy settings and
//   credentials of its own. The URL is built from those parts (scheme, host,
//   port, the object name encoded as a path), so no part's text can change
//   another part.
// - Host names (the server's, a proxy's, a redirect's) are looked up through
//   the platform's resolver (NameResolver.h: a test's table answers, nothing
//   is asked off the machine) and handed to libcurl pinned.
// - Sending runs the request until its answer's headers are in; reading
//   hands out the body in pieces. Time-outs are WinHTTP's defaults (connect
//   60 s, send and receive 30 s without progress) unless set. Redirects are
//   followed up to 10 times, never from https to http.
// - Proxy credentials set as options are given only in answer to a
//   challenge, and never by Basic (a password in the clear); credentials set
//   with WinHttpSetCredentials answer with the scheme named. One send takes
//   in at most three answers (NTLM's legs) and makes at most four requests:
//   a peer that challenges without end is not asked again, and its last
//   challenge stands as the answer.
//   Credentials live in wiping strings and never reach a log or a command
//   line.
// - Closing a request from another thread ends a send or read blocked in it
//   (ERROR_WINHTTP_OPERATION_CANCELLED); each handle is otherwise used by
//   one thread at a time.
// - Errors are WinHTTP's: 12002 time-out, 12005 invalid URL, 12006 scheme
//   not supported, 12007 name not resolved, 12029 cannot connect, 12030
//   connection ended, 12152 invalid server answer, 12156 redirect refused.
#pragma once

#include <cstdint>
#include <string>

#include "Time.h"
#include "WinHttpProxy.h"
#include "WinTypes.h"

using HINTERNET = void*;
using INTERNET_PORT = uint16_t;

constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;

constexpr DWORD WINHTTP_FLAG_REFRESH = 0x00000100;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

constexpr DWORD WINHTTP_OPTION_PROXY = 38;
constexpr DWORD WINHTTP_OPTION_PROXY_USERNAME = 0x1002;
constexpr DWORD WINHTTP_OPTION_PROXY_PASSWORD = 0x1003;

constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_LAST_MODIFIED = 11;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD WINHTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000;

constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x1;
constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x2;
constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x4;
constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x8;
constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x10;
constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;

// WinHttpOpen: the session. accessType WINHTTP_ACCESS_TYPE_NO_PROXY, _DEFAULT_PROXY
// (the machine's configuration) or _NAMED_PROXY with proxy ("host:port"; a list
// separated by ';' uses its first entry) and bypass. Null with the last error.
HINTERNET WinHttpOpen(const wchar_t* agent, DWORD accessType, const wchar_t* proxy, const wchar_t* bypass, DWORD flags);
// A connection to server:port (0: the scheme's default port). The host must
// be a name or an address, nothing more (ERROR_WINHTTP_INVALID_URL).
HINTERNET WinHttpConnect(HINTERNET session, const wchar_t* server, INTERNET_PORT port, DWORD reserved);
// A request on the connection (verb null: GET; version and referrer ignored).
HINTERNET WinHttpOpenRequest(HINTERNET connect, const wchar_t* verb, const wchar_t* object, const wchar_t* version,
                             const wchar_t* referrer, const wchar_t** acceptTypes, DWORD flags);
// Adds "Name: value" lines (CR LF between them; length (DWORD)-1: up to the
// terminator); REPLACE drops a header of the same name first.
BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length, DWORD modifiers);
// WINHTTP_OPTION_PROXY (a plat::WinHttpProxyInfo on a session or a request),
// WINHTTP_OPTION_PROXY_USERNAME and _PASSWORD (wide texts, length in characters).
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
// Resolve, connect, send and receive time-outs in milliseconds (0 or -1: none).
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs);
BOOL WinHttpSendRequest(HINTERNET request, const wchar_t* headers, DWORD headersLength, const void* optional,
                        DWORD optionalLength, DWORD totalLength, uintptr_t context);
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// STATUS_CODE and CONTENT_LENGTH as numbers (FLAG_NUMBER: a DWORD), LAST_MODIFIED
// as a SYSTEMTIME (FLAG_SYSTEMTIME), CUSTOM by name as text; a text query
// answers wide characters and its length in bytes. ERROR_WINHTTP_HEADER_NOT_FOUND,
// ERROR_INSUFFICIENT_BUFFER (the bytes needed in *length).
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const wchar_t* name, void* buffer, DWORD* length,
                         DWORD* index);
// The schemes the last answer's challenge offers (401: the server's, 407: the proxy's).
BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target);
BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, const wchar_t* user, const wchar_t* password,
                           void* params);
// Up to toRead bytes of the body; *read 0 at its end.
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
BOOL WinHttpCloseHandle(HINTERNET handle);

// The current user's Internet proxy settings from the registry store
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings: AutoDetect and ProxyEnable as numbers, AutoConfigURL, ProxyServer,
// ProxyOverride as texts).
struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect = FALSE;
    std::wstring lpszAutoConfigUrl;
    std::wstring lpszProxy;
    std::wstring lpszProxyBypass;
};
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
// The proxy for url by discovery or a script (WinHttpProxy.h), as the session asks.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, const plat::WinHttpAutoProxyOptions* options,
                           plat::WinHttpProxyInfo* info);
