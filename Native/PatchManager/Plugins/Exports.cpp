// The plug-in's exports and the wrapper that carries them as an object.
#include <new>

#include "NoxProductManager.h"
#include "PatchLog.h"
#include "PluginBuild.h"

extern "C" const wchar_t* GetManagedProductName() { return nullptr; }

extern "C" const wchar_t* GetManagedProductID() { return plugin::ThisBuild().productId; }

extern "C" IProductManagerInterface* GetProductManager() {
    auto* manager = new (std::nothrow) CNoxProductManager();
    if (!manager && plugin::ThisBuild().recordsAllocationFailure) SetLastCommandBaseError(1);
    return manager;
}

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

const wchar_t* CProductManagerWrapper::GetManagedProductName() { return ::GetManagedProductName(); }
const wchar_t* CProductManagerWrapper::GetManagedProductID() { return ::GetManagedProductID(); }
IProductManagerInterface* CProductManagerWrapper::GetProductManager() { return ::GetProductManager(); }
