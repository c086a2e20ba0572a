// The shell of every export of the host services: no exception leaves the
// library; one that escapes the body becomes the export's failure value.
#pragma once

#include <new>
#include <utility>

#include "Errors.h"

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

template <class F>
void GuardExportVoid(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}
