// The update utility's start-up: the tool log, the resource library beside
// the program made the resource module, the command line, then the settings
// dialog when a display can be opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ResourceModule.h"

namespace patchsetup {

// The exit code of a run that needs a display and has none.
inline constexpr int kExitNoDisplay = 50;

// Sets the log (<home>Logs\SetupKROUtility.log; none without the installation
// folder), logs the start line, loads <programFolder>libPatchSetupStrings.so
// into *module and makes it current, and sets the options of the words.
// False when the library cannot be loaded: the program then ends silently.
bool StartUtility(const std::vector<std::wstring>& words, const std::wstring& programFolder,
                  std::unique_ptr<plat::ResourceModule>* module);

// The whole program: its exit code.
int RunPatchSetupTool(const std::vector<std::wstring>& words, const std::wstring& programFolder);

}  // namespace patchsetup
