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
