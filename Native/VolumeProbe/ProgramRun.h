// The VolumeProbe program run: collects the machine's volumes and host facts
// and writes them into "offhost-details.bin" beside the program file, with
// its log "offhost-details.bin.log" in the current folder.
//
// The program is built once, 64-bit, as "VolumeProbe". A copy named
// "VolumeProbe32" (the 32-bit name) on a 64-bit host starts "VolumeProbe"
// from its own folder, by absolute path, and stops; any other name stops.
//
// Exit codes (the file's presence and content are the result; the code says
// whether the run succeeded):
//   0  every volume was described and the whole file written, or the run was
//      handed over to "VolumeProbe";
//   1  nothing was written: the volumes could not be listed, none was found,
//      the file could not be made, or the program has an unknown name or
//      could not hand over;
//   2  the file was written, but some volumes could not be described (the
//      log names them) or a write failed part-way (the file ends after the
//      last whole item).
#pragma once

#include <string>

#include "WinTypes.h"

constexpr int kProbeExitSuccess = 0;
constexpr int kProbeExitFailed = 1;
constexpr int kProbeExitIncomplete = 2;

// 1 for "VolumeProbe32", 2 for "VolumeProbe" (exactly, letter case counts), else 0.
int GetProgramType(const std::wstring& modulePath);

// One run, as the program started from modulePath (its file path).
int RunVolumeProbe(const std::wstring& modulePath);
