// Proxy discovery for the initialisation document. This build has no
// automatic discovery service of its own: both detections report that they
// found no proxy, so the document carries only the configured proxies (the
// account's own and the manual one of the proxy settings).
#include "CloudObject/CloudObject.h"
#include "Log/GLLog.h"

int CCloudObject::AutoDetectProxy(const std::wstring& /*targetUrl*/, std::wstring* proxyServer) {
    proxyServer->clear();
    LogDetail(L"Failed to auto detect the proxy server. LastError: 12180");
    return 1;
}

int CCloudObject::GetProxyFromScript(const std::wstring& /*targetUrl*/, const std::wstring& /*scriptUrl*/,
                                     std::wstring* proxyServer) {
    proxyServer->clear();
    LogDetail(L"Failed to auto detect the proxy server using pac script. LastError: 12180");
    return 2;
}
