// What the cloud file system's fuzz targets share: the library's home folder
// (its VTQ folder with the cache, error cache and configuration folders) in
// the process's working folder, made afresh for each input.
#pragma once

#include <string>

#include "FuzzSupport.h"
#include "Globals/CloudGlobals.h"
#include "Text.h"

namespace nox_fuzz {

inline void FreshCloudHome() {
    ClearWorkFolder();
    static const bool pointed = [] {
        SetHomeFolder(plat::FromUtf8(WorkFolder() + "/home"));
        return true;
    }();
    (void)pointed;
    CCloudGlobals::GetInstance()->CreateFolders(nullptr);
}

}  // namespace nox_fuzz
