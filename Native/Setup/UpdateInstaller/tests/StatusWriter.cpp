// The update core's status writer for the commander's tests: run from an
// update manager folder (the core writes its status files beside the running
// program), it writes <status folder>\Status.xml for one product with its
// downloaded packages (one release).
//   StatusWriter <status folder> <product name> (<package id> <version> <location> <available> <downloaded>)...
#include <cstdlib>
#include <cwchar>

#include "PatchReports.h"
#include "ProductRecords.h"
#include "Text.h"

int main(int argc, char** argv) {
    if (argc < 8 || (argc - 3) % 5 != 0) return 2;
    auto wide = [&](int i) { return plat::FromUtf8(argv[i]); };
    CProductList list;
    auto* product = new CProduct;
    product->SetAttribute(L"Name", wide(2).c_str());
    product->SetAttribute(L"ProductID", wide(3).c_str());
    for (int at = 3; at < argc; at += 5) {
        auto* patch = new CPatchInfo;
        patch->Id = wide(at);
        patch->UpdateVersionNumber = std::atoi(argv[at + 1]);
        std::wcsncpy(patch->Downloadedlocation, wide(at + 2).c_str(), 259);
        patch->AvailableStatus = std::atoi(argv[at + 3]);
        patch->DownloadStatus = std::atoi(argv[at + 4]);
        product->AddPatchInfo(patch);
    }
    list.AddProduct(product);
    CReportGenerator generator;
    generator.ComponentWord = wide(1);
    return generator.GenerateStatusXml(&list) == 1 ? 0 : 1;
}
