// The Microsoft VHD access object that the library hands out to callers
// (CreateVHDObject): a thin object over one VHD chain (CVHDImage).
#pragma once

#include "CVHDObject.h"
#include "WinTypes.h"

// A new VHD object, null when out of memory; freed with Destroy.
CVHDObject* NewVHDObject();
