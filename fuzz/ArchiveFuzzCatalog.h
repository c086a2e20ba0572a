// What the archive store's fuzz targets share: a file's description whose
// local catalog folder is the process's working folder's "cat" folder.
#pragma once

#include <string>

#include "FuzzSupport.h"
#include "Store/FileInfo.h"
#include "Text.h"

namespace nox_fuzz {

// The input placed as the catalog file of "f.bin" with the given suffix.
inline archive::CFileInfo PlaceCatalogFile(const std::string& suffix, const uint8_t* data, size_t size) {
    ClearWorkFolder();
    PlaceFile("cat/f.bin" + suffix, data, size);
    archive::CFileInfo info;
    info.archiveCatalogVolPath = L"\\\\?\\" + plat::FromUtf8(WorkFolder()) + L"\\cat";
    info.sourceFileName = L"f.bin";
    return info;
}

}  // namespace nox_fuzz
