#include "ServiceState.h"

#include "PatchCommandsGlobals.h"

ServiceState& State() {
    static ServiceState* state = new ServiceState;  // lives to the end of the process
    return *state;
}

void SetContext(int context, bool clearShown) {
    State().context.store(context);
    giContext = context;
    if (context == CONTEXT_IDLE && clearShown) gimessageShown = 0;
}

void SetCurrentProduct(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(State().productLock);
    State().currentProduct = name.size() > 49 ? std::wstring() : name;
}

std::wstring CurrentProduct() {
    std::lock_guard<std::mutex> hold(State().productLock);
    return State().currentProduct;
}
