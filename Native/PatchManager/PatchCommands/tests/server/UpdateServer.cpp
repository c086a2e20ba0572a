#include "UpdateServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "SignedImages.h"
#include "TestSupport.h"

namespace patch_test {

namespace {

const char* LeafOf(Signer signer) {
    switch (signer) {
        case Signer::Maker:
            return "good";
        case Signer::OtherCase:
            return "lower";
        case Signer::OtherCa:
            return "stranger";
        case Signer::Expired:
            return "old";
        case Signer::None:
            break;
    }
    return "none";
}

std::string UpdateManagerFolder() { return nox_test::ProgramFolder() + "/"; }

void MakeFolders(const std::string& hostPath) {
    const size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos) return;
    (void)nox_test::RunProgram({"mkdir", "-p", hostPath.substr(0, slash)});
}

}  // namespace

std::string DescriptionXml(const std::string& productName, const std::vector<ReleaseSpec>& releases) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Product Name=\"" + productName + "\" SchemaVersion=\"1.0\">\n";
    for (const ReleaseSpec& r : releases) {
        xml += "  <Release MajorVersion=\"" + r.major + "\" MinorVersion=\"" + r.minor + "\" ServicePack=\"" +
               r.servicePack + "\">\n";
        for (const PackageSpec& p : r.packages) {
            xml += "    <Package Id=\"" + p.id + "\" PublishedDate=\"" + p.published + "\">\n";
            xml += "      <Desc>" + p.desc + "</Desc>\n";
            xml += "      <Path>/" + p.update + "</Path>\n";
            xml += "      <Update>" + p.update + "</Update>\n";
            xml += "      <Size>" + std::to_string(p.sizeKb) + "</Size>\n";
            xml += "      <LastRebootableUpdateVersion>" + std::to_string(p.lastRebootable) +
                   "</LastRebootableUpdateVersion>\n";
            xml += "      <RebootRequired>0</RebootRequired>\n";
            xml += "      <Checksum>" + p.checksum + "</Checksum>\n";
            xml += "      <UpdateURL>http://updates.example/" + p.update + "</UpdateURL>\n";
            xml += "      <UpdateBuild>" + std::to_string(p.version) + "</UpdateBuild>\n";
            xml += "      <UpdateVersionNumber>" + std::to_string(p.version) + "</UpdateVersionNumber>\n";
            xml += p.extra;
            xml += "    </Package>\n";
        }
        xml += "  </Release>\n";
    }
    xml += "</Product>\n";
    return xml;
}

PackageSpec SpecOf(const PublishedPackage& package, const std::string& id, int version) {
    PackageSpec spec;
    spec.id = id;
    spec.update = package.update;
    spec.checksum = package.checksum;
    spec.sizeKb = package.sizeKb;
    spec.version = version;
    return spec;
}

UpdateServer* UpdateServer::Get(std::string* whyNot) {
    static std::once_flag once;
    static UpdateServer* server = nullptr;
    static std::string reason;
    static const pid_t creator = ::getpid();
    std::call_once(once, [] {
        const nox_test::SignedImages* images = nox_test::SignedImages::Get(&reason);
        if (!images) return;
        for (const char* tool : {"md5sum", "mkdir", "bash"}) {
            if (!nox_test::ToolInstalled(tool)) {
                reason = std::string(tool) + " is not installed";
                return;
            }
        }
        auto* s = new UpdateServer;
        s->keys_ = images->Folder();
        s->root_ = nox_test::MakeTempFolder("updateserver");
        if (!s->nginx_.Start(s->root_, &reason)) {
            delete s;
            return;
        }
        server = s;
        // The server lives as long as the process that started it; a forked
        // child leaving through exit() does not stop its parent's server.
        std::atexit([] {
            if (::getpid() == creator) server->nginx_.Stop();
        });
    });
    if (!server && whyNot) *whyNot = reason;
    return server;
}

std::string UpdateServer::TrustAnchor() const { return keys_ + "/ca.pem"; }

std::string UpdateServer::PathOnSource(const std::string& folder) { return "updates/" + folder + "/"; }

std::string UpdateServer::RemoteFolder(Layout layout, const std::string& folder) {
    return layout == Layout::Vendor ? PathOnSource(folder) : "QorAppUpdates/" + folder + "/";
}

std::string UpdateServer::ServedPath(Layout layout, const std::string& folder, const std::string& name) const {
    return root_ + "/" + RemoteFolder(layout, folder) + name;
}

bool UpdateServer::MakeImage(const std::string& resourceText, Signer signer, const std::string& hostPath,
                             std::string* whyNot) const {
    MakeFolders(hostPath);
    const std::string resource = hostPath + ".resource";
    nox_test::WriteHostFile(resource, resourceText);
    std::string log;
    const int rc = nox_test::RunProgram(
        {"bash", std::string(NOX_SOURCE_DIR) + "/Native/PatchManager/PatchCommands/tests/server/make_update_image.sh",
         keys_, LeafOf(signer), resource, hostPath},
        &log);
    (void)std::remove(resource.c_str());
    if (rc != 0) {
        if (whyNot) *whyNot = "making " + hostPath + " failed: " + log;
        return false;
    }
    return true;
}

bool UpdateServer::PublishDescription(const std::string& folder, const std::string& xml, Signer signer, time_t modified,
                                      std::string* whyNot) const {
    for (Layout layout : {Layout::Vendor, Layout::Staging}) {
        const std::string path = ServedPath(layout, folder, "AvailableUpdateInfoDll_x64.dll");
        if (!MakeImage(xml, signer, path, whyNot)) return false;
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            if (whyNot) *whyNot = "cannot set the time of " + path;
            return false;
        }
    }
    return true;
}

bool UpdateServer::PublishPackage(const std::string& folder, const std::string& update, const std::string& payload,
                                  Signer signer, PublishedPackage* out, std::string* whyNot) const {
    const std::string vendor = ServedPath(Layout::Vendor, folder, update);
    if (!MakeImage(payload, signer, vendor, whyNot)) return false;
    const std::string staging = ServedPath(Layout::Staging, folder, update);
    MakeFolders(staging);
    out->update = update;
    out->bytes = nox_test::ReadHostFile(vendor);
    nox_test::WriteHostFile(staging, out->bytes);
    out->checksum = Md5sum(vendor);
    out->sizeKb = static_cast<int>((out->bytes.size() + 1023) / 1024);
    if (out->checksum.size() != 32) {
        if (whyNot) *whyNot = "md5sum of " + vendor + " failed";
        return false;
    }
    return true;
}

void UpdateServer::Unpublish(const std::string& folder, const std::string& name) const {
    for (Layout layout : {Layout::Vendor, Layout::Staging}) (void)std::remove(ServedPath(layout, folder, name).c_str());
}

std::vector<std::string> UpdateServer::Requests(size_t least) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        lines = AccessLogLines(nginx_.AccessLog());
        if (lines.size() >= least) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
}

void UpdateServer::ClearRequests() const {
    // nginx logs a request when its connection ends: let the last ones land first.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    nginx_.ClearAccessLog();
}

size_t UpdateServer::CountRequests(const std::string& uriPart) const {
    size_t n = 0;
    for (const std::string& line : Requests())
        if (line.find(uriPart) != std::string::npos) ++n;
    return n;
}

void WriteClientXml(const std::vector<HomeProduct>& products) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<client>";
    for (const HomeProduct& p : products) {
        xml += "<product Name=\"" + p.name +
               "\"><downloadinfo><protocol Name=\"HTTP\"><ServerName>127.0.0.1</ServerName><source>web</source>"
               "<pathonsource>" +
               UpdateServer::PathOnSource(p.folder) + "</pathonsource></protocol></downloadinfo></product>";
    }
    xml += "</client>\r\n";
    nox_test::WriteHostFile(UpdateManagerFolder() + "PMClient.xml", xml);
}

void WriteProductCodes(const std::vector<HomeProduct>& products) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Products>";
    for (const HomeProduct& p : products) {
        xml += "<Product Name=\"" + p.name + "\" ID=\"" + p.managedId + "\"><Release MajorVersion=\"" + p.major +
               "\" MinorVersion=\"" + p.minor + "\" ServicePack=\"" + p.servicePack + "\"/></Product>";
    }
    xml += "</Products>\r\n";
    nox_test::WriteHostFile(UpdateManagerFolder() + "PMProductCodes.xml", xml);
}

void WriteServerSettings(int serverType, const std::string& protocol, uint16_t port, const std::string& updatesRoot,
                         const std::string& extra) {
    const std::string p = std::to_string(port);
    // A staging server is one of the listed ones: this server as the only one.
    const std::string staging = serverType ? "ServerCount=1\n" : std::string();
    const std::string stagingSection =
        serverType ? "[StagingServer#1]\nServerName=127.0.0.1\nServerPort=" + p + "\n" : std::string();
    nox_test::WriteHostFile(UpdateManagerFolder() + "PMSettings.INI",
                            "[DEBUG]\nDebugLevel=4\n[DownloadServer]\n" + staging +
                                "ServerType=" + std::to_string(serverType) + "\nProtocol=" + protocol +
                                "\nServerName=127.0.0.1\nPort=" + p + "\n[DOWNLOADCONFIG]\nRetryCount=1\n" +
                                stagingSection + "[QorAppUpdates]\npath=" + updatesRoot + "\n" + extra);
}

void WriteEmptyDownloadedInfo(const std::string& componentWord, const std::string& rootName) {
    const std::string folder = UpdateManagerFolder() + (componentWord.empty() ? "" : componentWord + "/");
    (void)::mkdir(folder.c_str(), 0755);
    nox_test::WriteHostFile(folder + "AlreadyDownloadedUpdateInfo.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Product Name=\"" + rootName +
                                "\" SchemaVersion=\"1.0\" Server=\"\"/>\n");
}

void RemoveHomeFiles(const std::vector<std::string>& componentWords) {
    const std::string base = UpdateManagerFolder();
    for (const char* name : {"PMClient.xml", "PMProductCodes.xml", "PMSettings.INI"})
        (void)std::remove((base + name).c_str());
    for (const std::string& word : componentWords) {
        const std::string folder = base + (word.empty() ? "" : word + "/");
        for (const char* name : {"AvailableUpdateInfo.xml", "AlreadyDownloadedUpdateInfo.xml", "Status.xml"})
            (void)std::remove((folder + name).c_str());
        if (!word.empty()) (void)::rmdir(folder.c_str());
    }
}

std::vector<std::string> AccessLogLines(const std::string& log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        if (end > at) lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string Md5sum(const std::string& hostPath) {
    std::string out;
    if (nox_test::RunProgram({"md5sum", hostPath}, &out) != 0) return {};
    return out.substr(0, out.find(' '));
}

}  // namespace patch_test
