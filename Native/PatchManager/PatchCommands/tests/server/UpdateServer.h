// The download server of the update tests: nginx on a loopback port serving
// the maker's layout, a signed update description library per product (its
// resource 101 of type XML) and signed packages whose Checksum is their MD5
// digest, both under the product's path on source ("updates/<folder>/") and
// under the staging layout ("QorAppUpdates/<folder>/"). Files are built with
// make_update_image.sh and signed by the keys of the signed image fixtures;
// their ca.pem is the trust anchor. Also the files of a test home in the
// update manager folder (the test program's own folder).
//
// One server per test process (Get); tests that need a tool that is missing
// skip with the reason Get gives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "HttpPeers.h"

namespace patch_test {

// Who signs a file: the maker under the trust anchor, the maker's name in
// other letter case, the maker under another CA, the maker with an expired
// certificate, or nobody.
enum class Signer { Maker, OtherCase, OtherCa, Expired, None };

enum class Layout { Vendor, Staging };

// A package as it is published: its file name, its MD5 digest as lower-case
// hex, its size in kilobytes (rounded up) and its served bytes.
struct PublishedPackage {
    std::string update;
    std::string checksum;
    int sizeKb = 0;
    std::string bytes;
};

// One package of a description: what goes into its Package element.
struct PackageSpec {
    std::string id;
    std::string update;  // file name
    std::string checksum;
    int sizeKb = 0;
    int version = 1;  // UpdateVersionNumber
    std::string published = "12/01/2026";
    std::string desc = "An update";
    int lastRebootable = -1;
    std::string extra;  // further child elements, as XML text
};

struct ReleaseSpec {
    std::string major, minor, servicePack;
    std::vector<PackageSpec> packages;
};

// The AvailableUpdateInfo.xml text of a product.
std::string DescriptionXml(const std::string& productName, const std::vector<ReleaseSpec>& releases);
// A PackageSpec of a published package.
PackageSpec SpecOf(const PublishedPackage& package, const std::string& id, int version);

class UpdateServer {
public:
    // The server of this process, started at the first call; null with the
    // reason when nginx or a signing tool is missing.
    static UpdateServer* Get(std::string* whyNot);

    uint16_t Port() const { return nginx_.Port(); }
    // The served folder.
    const std::string& Root() const { return root_; }
    // The trust anchor of the signed files (for TrustAnchorsFile).
    std::string TrustAnchor() const;

    // The path on source of a product folder: "updates/<folder>/".
    static std::string PathOnSource(const std::string& folder);
    // The remote folder of a layout: the path on source, or "QorAppUpdates/<folder>/".
    static std::string RemoteFolder(Layout layout, const std::string& folder);
    // The host path of a served file.
    std::string ServedPath(Layout layout, const std::string& folder, const std::string& name) const;

    // Builds a resource-only library holding resourceText as resource 101 of
    // type XML, signed by signer, at hostPath. False with the reason.
    bool MakeImage(const std::string& resourceText, Signer signer, const std::string& hostPath,
                   std::string* whyNot) const;
    // Publishes the description library carrying xml in both layouts, its
    // modification time (the Last-Modified nginx sends) set to modified.
    bool PublishDescription(const std::string& folder, const std::string& xml, Signer signer, time_t modified,
                            std::string* whyNot) const;
    // Publishes a signed package named update in both layouts; out gets its digest and size.
    bool PublishPackage(const std::string& folder, const std::string& update, const std::string& payload, Signer signer,
                        PublishedPackage* out, std::string* whyNot) const;
    // Removes a served file from both layouts.
    void Unpublish(const std::string& folder, const std::string& name) const;

    // The requests nginx logged ("<method> <uri> <status> range=<Range>"),
    // waiting up to 2 s for at least `least` of them.
    std::vector<std::string> Requests(size_t least = 0) const;
    void ClearRequests() const;
    // Requests whose uri holds the text.
    size_t CountRequests(const std::string& uriPart) const;

private:
    UpdateServer() = default;
    nox_test::NginxPeer nginx_;
    std::string root_;
    std::string keys_;
};

// A product of a test home.
struct HomeProduct {
    std::string name;    // product name (gszCurrentProduct)
    std::string folder;  // product folder on the server
    std::string major = "1", minor = "0", servicePack = "0";
    std::string managedId;  // for PMProductCodes.xml
};

// PMClient.xml of the update manager folder: per product its HTTP server and path on source.
void WriteClientXml(const std::vector<HomeProduct>& products);
// PMProductCodes.xml: per product its Name, ID and its one release.
void WriteProductCodes(const std::vector<HomeProduct>& products);
// PMSettings.INI for the server: ServerType (0 the maker's server, 1 a
// staging server, this server listed as the only one), protocol, the updates root below which QorAppUpdates lies
// (a Windows path), then extra lines as they are.
void WriteServerSettings(int serverType, const std::string& protocol, uint16_t port, const std::string& updatesRoot,
                         const std::string& extra = "");
// AlreadyDownloadedUpdateInfo.xml as the update manager process creates it
// at its start (a root Product of no release) in the component subfolder.
void WriteEmptyDownloadedInfo(const std::string& componentWord, const std::string& rootName = "ZQ Lumeno Nox");
// Removes the information, status and home files a case left in the update manager folder.
void RemoveHomeFiles(const std::vector<std::string>& componentWords);

// The lines of an nginx access log.
std::vector<std::string> AccessLogLines(const std::string& log);

// The MD5 digest of a file as md5sum prints it; empty when it cannot run.
std::string Md5sum(const std::string& hostPath);

}  // namespace patch_test
