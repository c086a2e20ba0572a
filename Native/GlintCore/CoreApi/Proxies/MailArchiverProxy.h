// CQMXProxyImpl: MailArchiver loaded by absolute path from CoreApi's folder
// on QMXInit, its fourteen functions bound by name each time, and an
// initialised flag set when its initialisation answered 0. The library is
// never unloaded. No lock: as the callers use it.
#pragma once

#include <array>
#include <string>

#include "Module.h"
#include "WinTypes.h"

namespace coreapi {

class CQMXProxyImpl {
public:
    enum Fn {
        kInit,
        kUninit,
        kGetServers,
        kFreeServers,
        kGetSGroup,
        kFreeSGroup,
        kGetEDBs,
        kFreeEDBs,
        kGetMailbox,
        kFreeMailbox,
        kCheckUser,
        kGetOrgBaseinfo,
        kFreeOrgBaseinfo,
        kCheckServiceStatus,
        kFns
    };
    explicit CQMXProxyImpl(std::wstring path) : path_(std::move(path)) {}
    virtual ~CQMXProxyImpl() { library_.Detach(); }
    CQMXProxyImpl(const CQMXProxyImpl&) = delete;
    CQMXProxyImpl& operator=(const CQMXProxyImpl&) = delete;

    DWORD Init();
    DWORD Uninit();
    // A Get or Free call: kProxyUnbound while not initialised.
    DWORD List(Fn fn, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    DWORD CheckUser(uintptr_t a, uintptr_t b, uintptr_t c);
    DWORD CheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant);
    bool Loaded() const { return library_.IsLoaded(); }
    bool Initialised() const { return initialised_; }

private:
    std::wstring path_;
    plat::Library library_;
    std::array<void*, kFns> fns_{};
    bool initialised_ = false;
};

CQMXProxyImpl& MailArchiverProxy();

}  // namespace coreapi
