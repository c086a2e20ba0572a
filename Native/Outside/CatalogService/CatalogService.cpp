/*
 * Answers every query with an emptied list and success, whatever the kind or instance; a null list
 * is refused.
 */
#include "CatalogService.h"

#include "Errors.h"

extern "C" __attribute__((visibility("default"))) DWORD QxOCGetSessGUIDInJobQueue(std::vector<std::wstring>* guids,
                                                                                  DWORD, const wchar_t*) {
    if (!guids) return ERROR_INVALID_PARAMETER;
    guids->clear();
    return ERROR_SUCCESS;
}
