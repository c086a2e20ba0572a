// The merge callback and its records live with the library's public records,
// since callers outside the library implement the callback.
#pragma once

#include "BlockStoreMergeCallback.h"
