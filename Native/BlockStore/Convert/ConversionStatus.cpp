/*
 * Takes cancel requests from the shared status record and puts the conversion's two codes into it.
 * StatusRecordUsable, WatchdogThread and setShrdMem each map a view of their own through
 * OpenRecord and test it with CheckRecord before they use a field. The watchdog stops no other
 * thread: it marks the cancel as taken and returns, and the entry has to act on its end.
 */
#include "Convert/ConversionStatus.h"

#include "Coding.h"
#include "Convert/ConversionLog.h"

namespace {

constexpr DWORD kPollMs = 5000;

// 0 when the view holds the record, else 13 (wrong tag) or 87 (wrong size).
DWORD CheckRecord(const unsigned char* v) {
    if (plat::LoadLe<uint32_t>(v + conv::kStatusTagAt) != conv::kStatusTag) return ERROR_INVALID_DATA;
    if (plat::LoadLe<uint32_t>(v + conv::kStatusSizeAt) != conv::kStatusPayloadBytes) return ERROR_INVALID_PARAMETER;
    return 0;
}

DWORD MapRecord(plat::FileMapping* mapping, plat::MappedView* view) {
    // A mapping shorter than the view is refused here, before any field offset is applied to it.
    if (mapping->Size() < conv::kStatusViewBytes) return ERROR_ACCESS_DENIED;
    return mapping->Map(0, conv::kStatusViewBytes, view);
}

// Maps the record into view; false after the line (lead in front of it) when
// there is no mapping or it does not map.
bool OpenRecord(plat::FileMapping* mapping, plat::MappedView* view, const std::wstring& lead) {
    // lead becomes part of the format string, so it must not contain a per cent sign.
    ConversionLog& log = ConversionLog::Instance();
    if (!mapping) {
        log.Error((lead + L"Invalid memeory Handle is passed.").c_str());
        return false;
    }
    if (const DWORD rc = MapRecord(mapping, view)) {
        log.Error((lead + L"Failed to map the shared memory with error %ld.").c_str(), rc);
        return false;
    }
    return true;
}

}  // namespace

bool StatusRecordUsable(plat::FileMapping* mapping) {
    ConversionLog& log = ConversionLog::Instance();
    plat::MappedView view;
    if (!OpenRecord(mapping, &view, L"")) return false;
    if (const DWORD rc = CheckRecord(static_cast<const unsigned char*>(view.data()))) {
        log.Error(L"Failed to read data from shared memory with error %ld.", rc);
        return false;
    }
    return true;
}

void WatchdogThread(plat::FileMapping* mapping, plat::NamedEvent* stop) {
    ConversionLog& log = ConversionLog::Instance();
    plat::MappedView view;
    if (!OpenRecord(mapping, &view, L"")) return;
    auto* v = static_cast<unsigned char*>(view.data());
    for (;;) {
        // Tested again in each round, because another process shares this memory and can change it
        // between two polls.
        if (const DWORD rc = CheckRecord(v)) {
            log.Error(L"Failed to read data from shared memory with error %ld.", rc);
            return;
        }
        // Looked at before the first pause, so a request that is already there is taken at once; a
        // later one can wait up to five seconds.
        if (plat::LoadLe<uint32_t>(v + conv::kStatusCommandAt) == conv::kCommandCancel) {
            log.Info(L"Received cancel job request.");
            // Stored before the thread returns, so the state already reads 2 when the entry
            // notices the end.
            plat::StoreLe<uint32_t>(v + conv::kStatusStateAt, conv::kStateCancelTaken);
            return;
        }
        // The wait is also the pause between polls. Without a stop event, only a cancel or an
        // unusable record ends the loop.
        if (stop && stop->Wait(kPollMs) == WAIT_OBJECT_0) return;
        if (!stop) Sleep(kPollMs);
    }
}

void setShrdMem(plat::FileMapping* mapping, uint64_t vddkErrorCode, uint64_t noxErrorCode) {
    ConversionLog& log = ConversionLog::Instance();
    plat::MappedView view;
    if (!OpenRecord(mapping, &view, L"setShrdMem::")) return;
    auto* v = static_cast<unsigned char*>(view.data());
    const DWORD bad = CheckRecord(v);
    // No return here: the two codes still reach the log when the record cannot take them.
    if (bad) log.Error(L"setShrdMem::Failed to read data from shared memory with error %ld.", bad);
    log.Info(L"setShrdMem::Set the vddkErrorCode to %I64u.", vddkErrorCode);
    log.Info(L"setShrdMem::Set the noxErrorCode to %I64u.", noxErrorCode);
    uint64_t gotVddk = vddkErrorCode, gotNox = noxErrorCode;
    if (!bad) {
        plat::StoreLe<uint64_t>(v + conv::kStatusVddkCodeAt, vddkErrorCode);
        plat::StoreLe<uint64_t>(v + conv::kStatusNoxCodeAt, noxErrorCode);
        // Read back so that the Debug lines show what the record now holds; with a bad record they
        // repeat the arguments.
        gotVddk = plat::LoadLe<uint64_t>(v + conv::kStatusVddkCodeAt);
        gotNox = plat::LoadLe<uint64_t>(v + conv::kStatusNoxCodeAt);
    }
    log.Debug(L"setShrdMem::got the vddkErrorCode to %I64u.", gotVddk);
    log.Debug(L"setShrdMem::got the noxErrorCode to %I64u.", gotNox);
}
