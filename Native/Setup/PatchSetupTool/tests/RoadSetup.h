// What the road tests and the update stage set up as the suite's setup
// would: the products they install, and the update manager's product files,
// the client file (the common product, then each product, on the loopback
// server) and the product codes file (each product at release 16.5 with its
// service pack).
#pragma once

#include <string>

#include "Text.h"
#include "UpdateToolsBase.h"

namespace road_test {

struct Product {
    int bit;
    const char* key;        // below the suite key
    const char* folder;     // status folder, server folder and plug-in word
    const char* managedId;  // the plug-in's product id
    int setupProduct;       // the patch installer's number of the product
    const char* name;       // of its files
};
inline const Product kPyx{updt::kProductPyx, "PYX", "PYX", "44444002", 3, "pyx"};
inline const Product kReport{updt::kProductReporting, "Report", "Reporting", "44444004", 4, "report"};

// The product's key.
inline std::wstring KeyOf(const Product& p) { return std::wstring(updt::kSuiteKey) + L"\\" + plat::FromUtf8(p.key); }

class ManagerFiles {
public:
    // Adds a product: its bit, its path on the source, its managed id and the
    // service pack of its installed release.
    void Add(int bit, const std::string& pathOnSource, const std::string& managedId,
             const std::string& servicePack = "") {
        const std::string name = plat::ToUtf8(updt::ProductRequestName(bit));
        client_ += "<product Name=\"" + name +
                   "\"><downloadinfo><Protocol Name=\"HTTP\"><ServerName>127.0.0.1</ServerName>"
                   "<source>web</source><pathonsource>" +
                   pathOnSource + "</pathonsource></Protocol></downloadinfo></product>";
        codes_ += "<Product Name=\"" + name + "\" ID=\"" + managedId +
                  "\"><Release MajorVersion=\"16\" MinorVersion=\"5\" ServicePack=\"" + servicePack + "\"/></Product>";
    }
    // PMClient.xml.
    std::string Client() const { return client_ + "</client>\r\n"; }
    // PMProductCodes.xml.
    std::string Codes() const { return codes_ + "</Products>\r\n"; }
    // PMSettings.INI of the road tests: the maker's server, automatic
    // downloads into <home>updates.
    static std::string RoadSettings(const std::wstring& home) {
        return "[DEBUG]\r\nDebugLevel=4\r\n[DownloadServer]\r\nServerType=0\r\nProtocol=HTTP\r\n"
               "[DOWNLOADCONFIG]\r\nRetryCount=1\r\n[Schedule]\r\nAutoDownload=1\r\n"
               "[QorAppUpdates]\r\npath=" +
               plat::ToUtf8(home) + "updates\r\n";
    }

private:
    std::string client_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<client>"
        "<product Name=\"ZQ Lumeno Vantor Common\"><downloadinfo><Protocol Name=\"HTTP\">"
        "<ServerName>127.0.0.1</ServerName><pathonsource>updates/Common/</pathonsource>"
        "</Protocol></downloadinfo></product>";
    std::string codes_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Products>";
};

}  // namespace road_test
