// Stand-ins of the session store's objects for the tests of CoreFuncs code
// that reaches BlockStore through its entry interface: every slot of the real
// interfaces, the ones CoreFuncs does not call answering FALSE.
#pragma once

#include <utility>
#include <vector>

#include "BlockStoreExports.h"
#include "Errors.h"

namespace store_fakes {

// A session enumerator over fixed numbers.
class FakeEnumerator final : public IQxSessionEnumerator {
public:
    explicit FakeEnumerator(std::vector<DWORD> numbers) : numbers_(std::move(numbers)) {}
    IBlockStoreErrorDesc* GetErrorDesc() override { return nullptr; }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL GetCount(DWORD* count) override {
        *count = static_cast<DWORD>(numbers_.size());
        return TRUE;
    }
    BOOL Reset() override {
        pos_ = 0;
        return TRUE;
    }
    BOOL Next(DWORD count, DWORD* numbers, DWORD* fetched) override {
        DWORD n = 0;
        while (n < count && pos_ < numbers_.size()) numbers[n++] = numbers_[pos_++];
        if (fetched) *fetched += n;
        return n > 0;
    }

private:
    ~FakeEnumerator() override = default;
    std::vector<DWORD> numbers_;
    size_t pos_ = 0;
};

// A device object whose EnumSessions lists fixed numbers; *live counts the
// device objects not yet released.
class FakeDevice final : public IBlockStoreDev {
public:
    FakeDevice(std::vector<DWORD> numbers, int* live) : numbers_(std::move(numbers)), live_(live) { ++*live_; }
    IBlockStoreErrorDesc* GetErrorDesc() override { return nullptr; }
    BOOL Release() override {
        delete this;
        return TRUE;
    }
    BOOL EnumSessions(IQxSessionEnumerator** out) override {
        *out = new FakeEnumerator(numbers_);
        return TRUE;
    }
    BOOL NewSession(IQxSession**, const BYTE*, IEventMessage*) override { return FALSE; }
    BOOL OpenSession(DWORD, IQxSession**, const BYTE*) override { return FALSE; }
    BOOL OpenSessionEx(DWORD, IQxSession**, const BYTE*, IEventMessage*) override { return FALSE; }
    BOOL FindSessNumOfParentDisk(DWORD, DWORD*) override { return FALSE; }
    BOOL GetVDiskName(DWORD, DWORD, wchar_t*, INT) override { return FALSE; }
    BOOL PurgeSession(DWORD, IMergeCallback*, IEventMessage*) override { return FALSE; }
    BOOL ContinueFailedPurge(IMergeCallback*) override { return FALSE; }
    BOOL DeleteSession(DWORD) override { return FALSE; }
    BOOL NewSession2(const wchar_t*, const wchar_t*, const wchar_t*, IQxSession**, const BYTE*, DWORD) override {
        return FALSE;
    }
    BOOL Merge(INT, DWORD, DWORD, IMergeCallback*, IEventMessage*) override { return FALSE; }
    DWORD GetSessionDiskHeader(BYTE*, DWORD*, DWORD, DWORD*) override { return ERROR_CALL_NOT_IMPLEMENTED; }
    BOOL PurgeSessionEx(DWORD, DWORD, DWORD, IMergeCallback*, IEventMessage*) override { return FALSE; }
    DWORD CheckSessionFailure_Use_BackupInfoXmlFile(DWORD) override { return 1; }

private:
    ~FakeDevice() override { --*live_; }
    std::vector<DWORD> numbers_;
    int* live_;
};

// The entry interface; the two factories are the test's.
class FakeEntry : public IUIBlockStore {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }
    DWORD CreateReclaimObject(const wchar_t*, const wchar_t*, IQxReclaim** out) override {
        *out = nullptr;
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    DWORD CreateDevObject(const wchar_t*, IBlockStoreDev** out) override {
        *out = nullptr;
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
};

}  // namespace store_fakes
