// Reads what BlockStore's module log has written so far (tests).
#pragma once

#include <cstdlib>
#include <string>

#include "BlockStoreMain.h"
#include "Files.h"
#include "InstallEnvironment.h"
#include "ModuleLog.h"
#include "TestSupport.h"
#include "Text.h"

// The module log of this test program goes to a private install folder.
inline const bool kBsLogPrivateFolder = [] {
    nox_test::UseInstallFolder(nox_test::MakeTempFolder("install").c_str());
    return true;
}();

inline std::wstring BsLogText() {
    auto* file = dynamic_cast<CFileOutput*>(BsLog().FileOutput());
    if (!file) return L"";
    const std::wstring path = file->CurrentLogFile();
    if (path.empty()) return L"";
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) != 0) return L"";
    const bool bom = bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0;
    return plat::FromUtf16LeBytes(bytes.data() + (bom ? 2 : 0), bytes.size() - (bom ? 2 : 0));
}

// The log text written after a mark taken with BsLogText().size().
inline std::wstring BsLogSince(size_t mark) {
    const std::wstring text = BsLogText();
    return mark < text.size() ? text.substr(mark) : std::wstring();
}
