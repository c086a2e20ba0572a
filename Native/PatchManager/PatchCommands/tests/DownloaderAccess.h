// What the update core's tests set on a downloader that Initialise would set
// after its admin logon: the object the availability test asks for and the
// mark that the test's route was verified (and is to be adopted).
#pragma once

#include <string>

#include "Download/HttpDownloader.h"

class CHTTPDownloaderTestAccess {
public:
    static void SetTestObjectPath(CHTTPDownloader& d, const std::wstring& path) { d.m_wsTestObjectPath = path; }
    static void MarkProxyVerified(CHTTPDownloader& d) { d.m_bProxyVerified = 1; }
};
