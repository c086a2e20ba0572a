#include "Retention.h"

#include "Errors.h"
#include "Text.h"

namespace jobengine {

DWORD ApplyRetention(const CBlockStoreBinding& /*store*/, const JobOptions& o, DWORD keep, std::string* warning) {
    if (keep == 0) return ERROR_SUCCESS;
    const size_t points = CompletedSessions(o.destination, o.source).size();
    if (points <= keep) return ERROR_SUCCESS;
    // The purge of the storage library is the seam: until its device object
    // purges, every session is kept and the job says so.
    *warning = plat::FormatA("%zu recovery points are kept although the job keeps %lu: the storage library's purge "
                             "is not available",
                             points, static_cast<unsigned long>(keep));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace jobengine
