// Events as HANDLE values, for code that hands an event on through a
// HANDLE-typed variable as Windows code holds CreateEvent's answer (an
// exported event handle that another module sets). The handle keeps the
// event alive until CloseHandle; a lookup keeps it alive while it is used.
#pragma once

#include <memory>

#include "Handle.h"
#include "KernelObjects.h"

namespace plat {

// A new handle to the event; null for a null event. Thread-safe.
HANDLE NewEventHandle(std::shared_ptr<NamedEvent> event);
// The event behind a handle from NewEventHandle; null for a closed, null or
// unknown handle and for a handle to anything else. Thread-safe.
std::shared_ptr<NamedEvent> EventOfHandle(HANDLE handle);

}  // namespace plat
