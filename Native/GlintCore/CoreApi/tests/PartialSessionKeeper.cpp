// A SessionKeeper that lacks its full-session question: the two catalog
// questions answer with a fixed code and one entry each.
#include "SessionKeeper.h"

extern "C" __attribute__((visibility("default"))) DWORD QxCheckCatalogExist(const std::wstring&, DWORD,
                                                                            std::vector<CatalogInfo>& items) {
    items.push_back(CatalogInfo{1, 2, 0});
    return 77;
}
extern "C" __attribute__((visibility("default"))) DWORD QxCheckCatalogExistEx(const std::wstring&, DWORD,
                                                                              std::vector<CatalogInfoEx>& items) {
    items.emplace_back();
    return 78;
}
