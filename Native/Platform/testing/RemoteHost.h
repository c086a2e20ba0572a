// A second host for tests: a data root of its own under the test data root,
// named in the host table (hosts.conf, RemoteHosts.h) by one or more names,
// with an ADMIN$ share (a folder of that root) that one account of the host
// may use. What the host keeps (its registry, its services) is set up as that
// host's own processes would, through its HKEY_LOCAL_MACHINE
// (plat::OpenHostRootRegistry); callers of this machine reach it only as any
// remote caller does (a connection to its ADMIN$, then RegConnectRegistryW or
// OpenSCManagerW). Not thread-safe: make and drop hosts on one thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DataRoot.h"
#include "Files.h"
#include "Registry.h"
#include "ServiceConfig.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"

namespace nox_test {

class RemoteHost {
public:
    // names: the first is the host's own name (its shares' server), the others
    // more names of the host table for the same root.
    RemoteHost(std::vector<std::wstring> names, const std::wstring& account, const std::wstring& password)
        : names_(std::move(names)), root_(MakeTempFolder("host")) {
        Lines().push_back(this);
        WriteTable();
        plat::PathMap::SetShare(names_[0], L"ADMIN$", root_);
        EXPECT_EQ(0u, plat::ShareAccounts::Add(names_[0], L"ADMIN$", names_[0] + L"\\" + account, password));
    }
    ~RemoteHost() {
        plat::PathMap::RemoveShare(names_[0], L"ADMIN$");
        auto& lines = Lines();
        lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
        WriteTable();
    }
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    const std::wstring& name() const { return names_[0]; }
    const std::string& root() const { return root_; }

    // The host's HKEY_LOCAL_MACHINE, as its own processes see it.
    plat::RegKey Machine() const {
        plat::RegKey machine;
        EXPECT_EQ(ERROR_SUCCESS, plat::OpenHostRootRegistry(root_, machine.put()));
        return machine;
    }
    // A key of the host's registry, created when missing.
    plat::RegKey Key(const std::wstring& path) const {
        plat::RegKey key;
        EXPECT_EQ(ERROR_SUCCESS, key.Create(Machine().get(), path));
        return key;
    }
    // A service of the host as its installation leaves it: a program that
    // runs until it is stopped, and a start type.
    void InstallService(const std::wstring& service, DWORD startType = SERVICE_DEMAND_START) const {
        plat::RegKey entry = Key(L"SYSTEM\\CurrentControlSet\\Services\\" + service);
        EXPECT_EQ(ERROR_SUCCESS, plat::RegSetString(entry.get(), L"ImagePath", L"/bin/sleep 300", REG_EXPAND_SZ));
        EXPECT_EQ(ERROR_SUCCESS, plat::RegSetDword(entry.get(), L"Start", startType));
    }

private:
    static std::vector<RemoteHost*>& Lines() {
        static std::vector<RemoteHost*> hosts;
        return hosts;
    }
    static void WriteTable() {
        std::string table;
        for (const RemoteHost* h : Lines())
            for (const std::wstring& n : h->names_) table += plat::ToUtf8(n) + " = " + h->root_ + "\n";
        WriteHostFile(plat::DataRoot() + "/hosts.conf", table);
    }

    std::vector<std::wstring> names_;
    std::string root_;
};

}  // namespace nox_test
