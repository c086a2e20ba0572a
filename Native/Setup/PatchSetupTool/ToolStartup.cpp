#include "ToolStartup.h"

#include "ToolOptions.h"
#include "UpdateToolsBase.h"
#include "UtilityDialogs.h"
#include "WizardControls.h"

namespace patchsetup {

bool StartUtility(const std::vector<std::wstring>& words, const std::wstring& programFolder,
                  std::unique_ptr<plat::ResourceModule>* module) {
    std::wstring home;
    // Without the installation folder the log would be a relative path: no log.
    updt::SetLogPath(updt::GetHomeFolder(&home) ? home + L"Logs\\SetupKROUtility.log" : L"");
    updt::WriteLog(updt::kLogError, L"utility begin------------------------");
    // The library is taken from the program's own folder by its full path;
    // the process's search path is left alone.
    if (plat::ResourceModule::Load(programFolder + L"libPatchSetupStrings.so", module) != 0) return false;
    plat::SetCurrentResourceModule(module->get());
    std::vector<std::wstring> names, values;
    ParseArguments(words, &names, &values);
    SetOptions(OptionsFromArguments(names, values));
    return true;
}

int RunPatchSetupTool(const std::vector<std::wstring>& words, const std::wstring& programFolder) {
    std::unique_ptr<plat::ResourceModule> module;
    if (!StartUtility(words, programFolder, &module)) return 0;
    std::wstring why;
    if (!wizard::EnsureApplication(&why)) {
        updt::WriteLog(updt::kLogError, L"The settings dialog cannot be shown: %s.", why.c_str());
        plat::SetCurrentResourceModule(nullptr);
        return kExitNoDisplay;
    }
    RunUtility(Options().continuous);
    plat::SetCurrentResourceModule(nullptr);
    return 0;
}

}  // namespace patchsetup
