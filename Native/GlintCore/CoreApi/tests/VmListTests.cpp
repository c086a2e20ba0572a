// The virtual machine list object and the re-exported enumerator copies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <typeinfo>

#include "CoreApiTestSupport.h"
#include "CoreApiVmList.h"
#include "Errors.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// The call has to run before the tests do, hence a static initialiser; GoogleTest deletes the
// environment.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// The list object is given back through its own Release and must not be deleted directly.
struct ListDeleter {
    void operator()(IVMList* l) const { l->Release(); }
};
using ListPtr = std::unique_ptr<IVMList, ListDeleter>;

RcVmList Machines(std::initializer_list<RcVmEntry> entries) {
    RcVmList list;
    list.machines = entries;
    return list;
}

TEST(VmList, FactoryChecksItsArgumentsAndTheDestination) {
    const std::string dir = nox_test::MakeTempFolder("vmlist");
    // An invalid pointer that is not null, so that the factory's own reset to null can be seen.
    IVMList* raw = reinterpret_cast<IVMList*>(0x1);
    const NET_CONN_INFO missing = coreapi_test::Conn(dir + "/missing");
    EXPECT_NE(0u, CreateIVMList(&missing, &raw));
    EXPECT_EQ(nullptr, raw);  // set to null before anything can fail
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIVMList(nullptr, &raw));

    const NET_CONN_INFO dest = coreapi_test::Conn(dir);
    ASSERT_EQ(0u, CreateIVMList(&dest, &raw));
    ListPtr list(raw);
    EXPECT_EQ(0u, list->DestContainsBackup(plat::FromUtf8(dir)));
    // The "Index" folder is what makes a destination count as holding a backup: the answer goes
    // from 0 to 1 once it exists.
    ASSERT_EQ(0, mkdir((dir + "/Index").c_str(), 0700));
    EXPECT_EQ(1u, list->DestContainsBackup(plat::FromUtf8(dir)));
}

// The read calls return 0 on failure and nonzero on success, the reverse of CreateIVMList and
// RcWriteVmList, which return 0 when they succeed.
TEST(VmList, ListsOfTheDestinationAndOfEachMachinesFolder) {
    const std::string dir = nox_test::MakeTempFolder("vmlist");
    const std::wstring folder = plat::FromUtf8(dir);
    const NET_CONN_INFO dest = coreapi_test::Conn(dir);
    IVMList* raw = nullptr;
    ASSERT_EQ(0u, CreateIVMList(&dest, &raw));
    ListPtr list(raw);

    // Refusals leave the reason as the thread's last error and the list untouched.
    RcVmList out = Machines({{L"keep", L"", L"", L""}});
    struct Refusal {
        std::wstring folder;
        DWORD error;
    } refusals[] = {{L"", ERROR_INVALID_PARAMETER},
                    {plat::FromUtf8(dir + "/missing"), ERROR_FILE_NOT_FOUND},
                    {folder, ERROR_FILE_NOT_FOUND}};  // the folder has no list yet
    for (const Refusal& r : refusals) {
        // Cleared before each call, so an error left by an earlier one cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(0u, list->ReadVMList(r.folder, &out)) << plat::ToUtf8(r.folder);
        EXPECT_EQ(r.error, GetLastError()) << plat::ToUtf8(r.folder);
        SetLastError(0);
        // Picks out the missing folder, the one case here in which the per-machine reader must
        // give the same error as the plain one.
        if (!r.folder.empty() && r.error == ERROR_FILE_NOT_FOUND && r.folder != folder) {
            EXPECT_EQ(0u, list->ReadVMListPerVM(r.folder, &out));
            EXPECT_EQ(r.error, GetLastError());
        }
    }
    // Still the "keep" entry, after all the refused reads.
    EXPECT_EQ(1u, out.machines.size());

    // Markup characters, quotes and accented letters have to survive being written to XML and read
    // back.
    const RcVmList all = Machines({{L"web <1> & \"db\"", L"5029c0f4-aa", L"esx1.example", L"web"},
                                   {L"Datenbank \u00e9t\u00e9", L"5029c0f4-bb", L"esx2.example", L"db"}});
    ASSERT_EQ(0u, RcWriteVmList(&all, (folder + L"/VMList.XML").c_str()));
    EXPECT_NE(0u, list->ReadVMList(folder, &out));
    // Equality also shows that the "keep" entry was replaced and not added to.
    EXPECT_EQ(all.machines, out.machines);

    // Per machine: the machines' own folders in name order; a folder without a
    // list adds nothing and a linked folder is not followed.
    for (const char* sub : {"web", "db", "empty"}) ASSERT_EQ(0, mkdir((dir + "/" + sub).c_str(), 0700));
    // "web" holds machine 0 and "db" machine 1. In folder name order "db" comes first, so the
    // expected result is machine 1, then machine 0.
    const RcVmList web = Machines({all.machines[0]}), db = Machines({all.machines[1]});
    ASSERT_EQ(0u, RcWriteVmList(&web, (folder + L"/web/VMList.XML").c_str()));
    ASSERT_EQ(0u, RcWriteVmList(&db, (folder + L"/db/VMList.XML").c_str()));
    const std::string outside = nox_test::MakeTempFolder("vmlist-outside");
    // Following the link would add both machines a second time.
    ASSERT_EQ(0u, RcWriteVmList(&all, (plat::FromUtf8(outside) + L"/VMList.XML").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (dir + "/zlink").c_str()));
    EXPECT_NE(0u, list->ReadVMListPerVM(folder, &out));
    // The list in the top folder itself is not part of this result either; it would repeat both
    // machines too.
    EXPECT_EQ((std::vector<RcVmEntry>{all.machines[1], all.machines[0]}), out.machines);

    // A damaged list fails the read, whichever reader meets it.
    nox_test::WriteHostFile(dir + "/empty/VMList.XML", "<VMList><VM Name=");
    SetLastError(0);
    EXPECT_EQ(0u, list->ReadVMListPerVM(folder, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    // A document type declaration is refused as invalid data, so its entity is not resolved.
    nox_test::WriteHostFile(dir + "/VMList.XML", "<!DOCTYPE VMList [<!ENTITY e SYSTEM \"/etc/passwd\">]><VMList/>");
    EXPECT_EQ(0u, list->ReadVMList(folder, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    // The result of the last successful read remains after both failures.
    EXPECT_EQ((std::vector<RcVmEntry>{all.machines[1], all.machines[0]}), out.machines);
}

TEST(VmList, EnumeratorCopiesCarryEveryValue) {
    CDeviceEnumerator a;
    // A full 64-bit value here and a set top bit in flags would show any truncation or sign error
    // in a copy.
    a.deviceList = 0x1122334455667788ull;
    a.deviceCount = 7;
    a.position = 3;
    a.deviceType = 2;
    a.flags = 0x80000001u;
    const CDeviceEnumerator b(a);
    CDeviceEnumerator c;
    c = b;
    // b comes from the copy constructor and c from the assignment, so both ways of copying are
    // checked.
    for (const CDeviceEnumerator* e : {&b, static_cast<const CDeviceEnumerator*>(&c)}) {
        EXPECT_EQ(a.deviceList, e->deviceList);
        EXPECT_EQ(a.deviceCount, e->deviceCount);
        EXPECT_EQ(a.position, e->position);
        EXPECT_EQ(a.deviceType, e->deviceType);
        EXPECT_EQ(a.flags, e->flags);
        EXPECT_EQ(typeid(CDeviceEnumerator), typeid(*e));
    }
    // Array creation and delete[] have to construct and destroy all three objects, one of them
    // assigned to in between.
    auto* many = new CDeviceEnumerator[3];
    many[1] = a;
    delete[] many;
}

}  // namespace
