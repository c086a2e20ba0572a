// The constants that tell the five product plug-ins apart. Every plug-in is
// built from the same sources and holds the same table; the build picks its
// row by its managed product id (BuildProductId.cpp, compiled per build with
// NOX_PLUGIN_PRODUCT_ID, which must be one of the table's ids).
#pragma once

#include "WinTypes.h"

namespace plugin {

struct BuildConstants {
    const wchar_t* productId;       // the ID of the product's entry in PMProductCodes.xml
    const wchar_t* componentWord;   // the subfolder of the commands' information and status files
    DWORD displayNameId;            // the application's display name among the update texts
    bool recordsAllocationFailure;  // GetProductManager records command-base error 1 when memory fails
};

inline constexpr BuildConstants kBuildTable[] = {
    {L"44444001", L"DOV", 7165, true},      {L"44444002", L"PYX", 7168, false},
    {L"44444003", L"VSphere", 7167, false}, {L"44444004", L"Reporting", 7166, true},
    {L"44444005", L"Common", 7169, true},
};

constexpr bool SameText(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr bool IsTableProduct(const wchar_t* id) {
    for (const BuildConstants& row : kBuildTable)
        if (SameText(row.productId, id)) return true;
    return false;
}

// The row of this build.
const BuildConstants& ThisBuild();

// The build's managed product id, defined once per build.
extern const wchar_t kBuildProductId[];

}  // namespace plugin
