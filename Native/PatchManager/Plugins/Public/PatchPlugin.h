// A product update plug-in: the library through which the update manager
// process serves the requests of one managed application. The host binds the
// three C functions by name, learns the plug-in's product id and gets a new
// product manager per request (and one for its scheduler).
#pragma once

#include <ctime>

#include "PatchRequest.h"
#include "ProductRecords.h"

class ICommandBase;

#pragma GCC visibility push(default)

extern "C" {

// Null in every build.
const wchar_t* GetManagedProductName();
// The build's managed product id, an eight-digit text that lives as long as the library.
const wchar_t* GetManagedProductID();
// A new product manager, or null when it cannot be allocated (some builds
// then record command-base error 1).
class IProductManagerInterface* GetProductManager();

}  // extern "C"

// What the host runs a request through. The ten operations keep their slots
// in this order; the destructor comes after them, so that a host that deletes
// a product manager through this interface runs its clean-up.
class IProductManagerInterface {
public:
    IProductManagerInterface();
    IProductManagerInterface(const IProductManagerInterface&);
    IProductManagerInterface& operator=(const IProductManagerInterface&);

    // 1 ready, 0 when the settings file is missing.
    virtual int Initialise() = 0;
    virtual int CreateCommands() = 0;
    virtual CProductList* ExecuteCommand(ICommandBase* command, CProductList* list, int& ok) = 0;
    virtual void CreateComponentManager() = 0;
    virtual CProductList* GetProductList() = 0;
    // The request's result list, owned by the caller; ok 0 on failure.
    virtual CProductList* Execute(stRequest* request, int& ok) = 0;
    virtual int SetCommandBaseProductContext() = 0;
    virtual int FreeProductList(CProductList* list) = 0;
    // 1 when the scheduler may create a request now (the list then holds the
    // product's releases).
    virtual int CanRequestBeCreatedFromScheduler(time_t& referenceTime, CProductList* list) = 0;
    // Stores when (local time), or now when null, as the last successful scheduled run.
    virtual int StoreCurrentSuccessScheduleTime(tm* when) = 0;
    virtual ~IProductManagerInterface();
};

class IProductManagerWrapper {
public:
    IProductManagerWrapper();
    IProductManagerWrapper(const IProductManagerWrapper&);
    IProductManagerWrapper& operator=(const IProductManagerWrapper&);

    virtual const wchar_t* GetManagedProductName() = 0;
    virtual const wchar_t* GetManagedProductID() = 0;
    virtual IProductManagerInterface* GetProductManager() = 0;

protected:
    ~IProductManagerWrapper() = default;
};

// The three exports as an object.
class CProductManagerWrapper : public IProductManagerWrapper {
public:
    CProductManagerWrapper();
    CProductManagerWrapper(const CProductManagerWrapper&);
    CProductManagerWrapper& operator=(const CProductManagerWrapper&);

    const wchar_t* GetManagedProductName() override;
    const wchar_t* GetManagedProductID() override;
    IProductManagerInterface* GetProductManager() override;
    virtual ~CProductManagerWrapper();
};

#pragma GCC visibility pop
