// The resources CoreApi hands the serialiser: the layout description of every
// job script structure (kLayoutResource) and the conversion rules
// (kRuleResource), as UTF-16 XML texts of CoreApi's own. The layout is built
// from the structures' declarations (offsetof and sizeof), so it can never
// state another layout than the one callers compile against.
#pragma once

#include "WinTypes.h"

namespace coreapi {

constexpr DWORD kLayoutResource = 102;  // the 64-bit layout
constexpr DWORD kRuleResource = 103;

// The text of a resource id; null for an id CoreApi does not carry.
const wchar_t* JobScriptResource(DWORD id);

}  // namespace coreapi
