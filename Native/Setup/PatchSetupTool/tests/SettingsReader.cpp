// The update core's reading of the settings file for the utility's tests:
// run from an update manager folder (the core reads the settings beside the
// running program), it prints the proxy the core's downloader takes:
//   <use proxy>|<server>|<port>|<requires auth>|<user>|<password>
#include <cstdio>

#include "Download/HttpDownloader.h"
#include "Text.h"

int main() {
    CHTTPDownloader downloader;
    // The proxy is read before the server, which needs the client file the
    // tests do not write: the proxy is what is asked for.
    (void)downloader.LoadSettings();
    const std::string line = plat::ToUtf8(std::to_wstring(downloader.m_bUseProxy) + L"|" + downloader.m_wsProxyServer +
                                          L"|" + std::to_wstring(downloader.m_dwProxyPort) + L"|" +
                                          std::to_wstring(downloader.m_bProxyRequiresAuth) + L"|" +
                                          downloader.m_wsProxyUserName + L"|" + downloader.m_wsProxyPassword.str());
    std::fputs(line.c_str(), stdout);
    return 0;
}
