// The update server fixture itself: what it serves is what the tests expect
// of it, in both layouts.
#include "PeImage.h"
#include "SignedImages.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"

namespace {

using patch_test::Layout;
using patch_test::Signer;
using patch_test::UpdateServer;

TEST(UpdateServerFixture, ServesSignedLibrariesAndPackagesInBothLayouts) {
    std::string why;
    UpdateServer* server = UpdateServer::Get(&why);
    if (!server) GTEST_SKIP() << why;
    const std::string xml = patch_test::DescriptionXml("ZQ Lumeno Nox", {{"1", "0", "0", {}}});
    ASSERT_TRUE(server->PublishDescription("fixture", xml, Signer::Maker, 1767225600, &why)) << why;
    patch_test::PublishedPackage package;
    ASSERT_TRUE(server->PublishPackage("fixture", "Fix1.exe", "payload one", Signer::Maker, &package, &why)) << why;
    for (Layout layout : {Layout::Vendor, Layout::Staging}) {
        const std::string library = server->ServedPath(layout, "fixture", "AvailableUpdateInfoDll_x64.dll");
        std::unique_ptr<plat::IFile> file;
        std::unique_ptr<plat::PeImage> image;
        ASSERT_EQ(0u, plat::OpenPeImage(patch_test::Wide(library), &file, &image));
        std::vector<uint8_t> resource;
        ASSERT_EQ(0u, image->ReadResource(plat::PeResourceKey::Name(L"XML"), plat::PeResourceKey::Id(101), &resource));
        EXPECT_EQ(xml, std::string(resource.begin(), resource.end()));
        const std::string served = server->ServedPath(layout, "fixture", "Fix1.exe");
        EXPECT_EQ(package.checksum, patch_test::Md5sum(served));
        std::string report;
        EXPECT_EQ(0, nox_test::RunProgram({"osslsigncode", "verify", "-CAfile", server->TrustAnchor(), "-in", served},
                                          &report))
            << report;
    }
    EXPECT_EQ(32u, package.checksum.size());
    EXPECT_EQ(static_cast<int>((package.bytes.size() + 1023) / 1024), package.sizeKb);
}

}  // namespace
