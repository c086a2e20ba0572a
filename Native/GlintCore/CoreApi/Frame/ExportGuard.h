// The shell of CoreApi's exports: no exception leaves the library; one that
// escapes the body becomes the export's failure value.
#pragma once

#include <new>
#include <utility>

#include "Errors.h"

namespace coreapi {

template <class R, class F>
R GuardExport(R onFailure, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return onFailure;
    } catch (...) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return onFailure;
    }
}

}  // namespace coreapi
