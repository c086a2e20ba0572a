// The standby functions' conversion configuration (libStandbyFuncs.so): the
// manual mode, in which a conversion works on local copies of a session's
// index files, and the folder of those copies. Kept in the installation's
// "Configuration\pyx.ini".
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// The record the configuration exports exchange; the caller owns it.
struct PyxConfigure {
    bool bManual = false;    // manual mode: work on local index copies
    std::wstring IdxFolder;  // the folder of the copies (manual mode only)
};

extern "C" {

// Writes the mode, and in manual mode the folder, replacing what the file
// held; creates the file when missing. 0 or the first failing step's code.
DWORD WritePYXConfigure(const PyxConfigure* config);
// Reads the configuration; a missing file or section reads as the normal
// mode. In manual mode an empty folder reads as the library's folder followed
// by "\temp\MPYX".
DWORD ReadPYXConfigure(PyxConfigure* config);
// The folder a conversion reads and writes for sessionFolder: the folder
// itself in the normal mode; in manual mode the local folder followed by the
// part of sessionFolder from the component before its "\VStore\" on
// (0x80070057 when it has none).
DWORD MPYX_GetSessionRWFolder(const std::wstring& sessionFolder, std::wstring* folder);

}  // extern "C"

#pragma GCC visibility pop
