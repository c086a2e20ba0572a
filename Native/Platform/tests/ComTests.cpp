#include <gtest/gtest.h>

#include <thread>

#include "Com.h"

TEST(ComApartment, CountsEachModelAndRefusesTheOther) {
    std::thread([] {
        EXPECT_EQ(CO_E_NOTINITIALIZED,
                  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr));
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitialize(nullptr));
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitialize(nullptr));  // one initialisation still held
        CoUninitialize();
        EXPECT_EQ(S_OK, CoInitialize(nullptr));  // left: any model again
        EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x8));
        // The hint beside a model counts as that model.
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE));
        CoUninitialize();
        // Security is the process's, set once whichever thread asks.
        const HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
        EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
        EXPECT_EQ(RPC_E_TOO_LATE, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr));
        CoUninitialize();
        CoUninitialize();  // one more than held: nothing happens
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    }).join();
    // Another thread's apartment is its own.
    std::thread([] {
        EXPECT_EQ(S_OK, CoInitialize(nullptr));
        CoUninitialize();
    }).join();
}

TEST(ComBstr, KeepsLengthAndText) {
    BSTR s = SysAllocString(L"volume");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(6u, SysStringLen(s));
    EXPECT_STREQ(L"volume", s);
    SysFreeString(s);
    const wchar_t withNul[] = {L'a', 0, L'b'};
    s = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(3u, SysStringLen(s));
    EXPECT_EQ(L'b', s[2]);
    EXPECT_EQ(L'\0', s[3]);
    SysFreeString(s);
    s = SysAllocString(nullptr);
    EXPECT_EQ(0u, SysStringLen(s));
    SysFreeString(s);
    SysFreeString(nullptr);
    EXPECT_EQ(0u, SysStringLen(nullptr));
}
