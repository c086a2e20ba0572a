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
    const std::string line = plat::ToUtf8(std::to_wstring(downloader.UsesProxy() ? 1 : 0) + L"|" +
                                          downloader.ProxyServer() + L"|" + std::to_wstring(downloader.ProxyPort()) +
                                          L"|" + std::to_wstring(downloader.ProxyRequiresAuth() ? 1 : 0) + L"|" +
                                          downloader.ProxyUserName() + L"|" + downloader.ProxyPassword().str());
    std::fputs(line.c_str(), stdout);
    return 0;
}
