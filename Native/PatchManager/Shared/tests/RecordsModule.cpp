// A module with its own copy of the records, standing in for a product
// plug-in in the records' tests.
#include "ProductRecords.h"

extern "C" __attribute__((visibility("default"))) CProductList* MakeModuleList() {
    auto* list = new CProductList();
    auto* product = new CProduct();
    product->SetAttribute(L"ProductID", L"44444005123");
    for (const wchar_t* id : {L"P1", L"P2"}) {
        auto* patch = new CPatchInfo();
        patch->SetAttribute(L"Id", id);
        auto* component = new CComponentInfo();
        component->ShortName = L"core";
        patch->AddComponent(component);
        product->AddPatchInfo(patch);
    }
    list->AddProduct(product);
    return list;
}

extern "C" __attribute__((visibility("default"))) void ExtendModuleList(CProductList* list) {
    auto* product = new CProduct();
    product->SetAttribute(L"ProductID", L"44444006000");
    product->AddPatchInfo(new CPatchInfo());
    list->AddProduct(product);
}

extern "C" __attribute__((visibility("default"))) void DestroyModuleList(CProductList* list) { delete list; }
