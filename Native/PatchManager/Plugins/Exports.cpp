// The plug-in's exports and the wrapper that carries them as an object.
#include <new>

#include "ExportGuard.h"
#include "NoxProductManager.h"
#include "PatchLog.h"
#include "PluginBuild.h"

// Gives null on the normal path and as the guard's fallback alike; the plug-in is told apart by
// its product id.
extern "C" const wchar_t* GetManagedProductName() {
    return plat::GuardExport(plat::kSilentExports, static_cast<const wchar_t*>(nullptr),
                             []() -> const wchar_t* { return nullptr; });
}

// The text is a literal in the build table, so it lives as long as the plug-in is loaded and must
// not be freed.
extern "C" const wchar_t* GetManagedProductID() {
    return plat::GuardExport(plat::kSilentExports, static_cast<const wchar_t*>(nullptr),
                             [] { return plugin::ThisBuild().productId; });
}

// Each call makes a new manager and keeps no reference to it. The manager still needs its
// Initialise, which finds the settings file.
extern "C" IProductManagerInterface* GetProductManager() {
    return plat::GuardExport(plat::kSilentExports, static_cast<IProductManagerInterface*>(nullptr),
                             []() -> IProductManagerInterface* {
                                 auto* manager = new (std::nothrow) CNoxProductManager();
                                 // Whether the failure is recorded depends on the build's row:
                                 // 44444001 records it, 44444002 returns null without a record.
                                 if (!manager && plugin::ThisBuild().recordsAllocationFailure)
                                     SetLastCommandBaseError(1);
                                 return manager;
                             });
}

// The special members are defined here, once for the plug-in, and not in each file that includes
// the header.
IProductManagerInterface::IProductManagerInterface() = default;
IProductManagerInterface::IProductManagerInterface(const IProductManagerInterface&) = default;
IProductManagerInterface& IProductManagerInterface::operator=(const IProductManagerInterface&) = default;
IProductManagerInterface::~IProductManagerInterface() = default;

IProductManagerWrapper::IProductManagerWrapper() = default;
IProductManagerWrapper::IProductManagerWrapper(const IProductManagerWrapper&) = default;
IProductManagerWrapper& IProductManagerWrapper::operator=(const IProductManagerWrapper&) = default;

CProductManagerWrapper::CProductManagerWrapper() = default;
CProductManagerWrapper::CProductManagerWrapper(const CProductManagerWrapper&) = default;
CProductManagerWrapper& CProductManagerWrapper::operator=(const CProductManagerWrapper&) = default;
CProductManagerWrapper::~CProductManagerWrapper() = default;

// The leading :: picks the exported function. Without it the method would find its own name first
// and call itself without end.
const wchar_t* CProductManagerWrapper::GetManagedProductName() { return ::GetManagedProductName(); }
const wchar_t* CProductManagerWrapper::GetManagedProductID() { return ::GetManagedProductID(); }
IProductManagerInterface* CProductManagerWrapper::GetProductManager() { return ::GetProductManager(); }
