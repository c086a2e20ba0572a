// The file-share plug-in on real folders, driven through its interface as the
// host drives it (the library loaded by absolute path), and its services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "CloudPluginInterface.h"
#include "FaultFs.h"
#include "FileSystemObjects.h"
#include "ForwardingFs.h"
#include "Files.h"
#include "InitDocumentForTests.h"
#include "Module.h"
#include "ShareConnections.h"
#include "ShareServices.h"
#include "TestSupport.h"
#include "Text.h"

namespace tc = testconnector;

namespace {

struct PluginRelease {
    void operator()(ICloudPluginInterface* p) const {
        if (p) p->Release();
    }
};
using PluginPtr = std::unique_ptr<ICloudPluginInterface, PluginRelease>;

class ShareConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, m_library.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libShareConnector.so")));
        m_create = reinterpret_cast<CreateInstanceFn>(m_library.GetProc(kCreateInstanceExport));
        ASSERT_NE(nullptr, m_create);
        m_home = nox_test::MakeTempFolder("home");
        m_root = nox_test::MakeTempFolder("root");
    }
    void TearDown() override {
        m_plugins.clear();
        m_library.Unload();
    }

    // A new plug-in object; initialised on the local root unless told otherwise.
    ICloudPluginInterface* Plugin(bool init = true, const std::string& logConfig = "") {
        if (!logConfig.empty()) {
            EXPECT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(m_home + "/Plugin/NTFSPlugin/Config")));
            nox_test::WriteHostFile(m_home + "/Plugin/NTFSPlugin/Config/NTFSPluginConfig.ini", logConfig);
        }
        m_plugins.emplace_back(m_create(plat::FromUtf8(m_home), nullptr));
        ICloudPluginInterface* p = m_plugins.back().get();
        if (init) {
            tc::FileSystemAccount account;
            account.folder = Root();
            EXPECT_EQ(0, p->Init(tc::FileSystemInitDocument(account)));
        }
        return p;
    }
    std::wstring Root() const { return plat::FromUtf8(m_root); }
    // A child process starts a write of the object, writes the bytes and is
    // killed before it closes the object.
    static void KillWhileWriting(ICloudPluginInterface* p, const std::wstring& name, const std::string& bytes) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t child = nox_test::RunInChild([&] {
            std::wstring h;
            if (p->CreateObject(name, &h) != 0) return 1;
            if (p->WriteObject(h, bytes.data(), bytes.size()) != 0) return 2;
            char c = 1;
            if (write(ready[1], &c, 1) != 1) return 3;
            for (;;) pause();
        });
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
        close(ready[0]);
        close(ready[1]);
    }
    std::string OnDisk(const std::string& relative) const { return nox_test::ReadHostFile(m_root + "/" + relative); }
    std::wstring LogText() const {
        std::string bytes = nox_test::ReadHostFile(m_home + "/Plugin/NTFSPlugin/Log/NTFSPluginLog0.log");
        return plat::FromUtf16LeBytes(bytes.data(), bytes.size());
    }

    plat::Library m_library;
    CreateInstanceFn m_create = nullptr;
    std::vector<PluginPtr> m_plugins;
    std::string m_home, m_root;
};

std::string Pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) >> 3);
    return bytes;
}

// The real cmp: 0 when the two host files are equal, -2 when it is missing.
int Cmp(const std::string& a, const std::string& b) {
    if (access("/usr/bin/cmp", X_OK) != 0) return -2;
    pid_t pid = nox_test::RunInChild([&] {
        execl("/usr/bin/cmp", "cmp", "-s", a.c_str(), b.c_str(), (char*)nullptr);
        return 127;
    });
    return nox_test::WaitChild(pid);
}

TEST_F(ShareConnectorTest, ObjectsWrittenThroughEverySlotAreTheFilesOnDisk) {
    ICloudPluginInterface* p = Plugin();
    struct Case {
        const char* slot;
        std::wstring name;
        std::string relative;
        std::function<int(const std::string&)> write;
    };
    std::wstring handle;
    PluginMetaDataMap metadata = {{L"Size", {L"1", 1}}};
    const std::vector<Case> cases = {
        {"4", L"chunks\\c4", "chunks/c4",
         [&](const std::string& d) {
             return p->WriteCachedObject(L"chunks\\c4", d.data(), d.size(), nullptr, 3, &handle);
         }},
        {"5", L"a\\b\\c5", "a/b/c5",
         [&](const std::string& d) { return p->WriteObject(L"a\\b\\c5", d.data(), d.size(), &metadata, &handle); }},
        {"23", L"meta\\f.meta", "meta/f.meta",
         [&](const std::string& d) {
             return p->UpdateCachedObjectByName(L"meta\\f.meta", d.data(), d.size(), nullptr);
         }},
        {"27", L"top.dir", "top.dir",
         [&](const std::string& d) {
             return p->WriteCachedObject(L"top.dir", d.data(), d.size(), &metadata, &handle);
         }},
        {"34", L"chunks\\new", "chunks/new",
         [&](const std::string& d) {
             return p->UpdateObject(L"chunks\\old", L"chunks\\new", d.data(), d.size(), nullptr, 1, &handle);
         }},
    };
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const std::string data = Pattern(100000 + seed * 4099, seed);
        ++seed;
        EXPECT_EQ(0, c.write(data));
        std::string reference = nox_test::MakeTempFolder("ref") + "/expected";
        nox_test::WriteHostFile(reference, data);
        int cmp = Cmp(m_root + "/" + c.relative, reference);
        if (cmp == -2) {
            EXPECT_EQ(data, OnDisk(c.relative));
        } else {
            EXPECT_EQ(0, cmp);
        }

        // Back through slot 30 (by name) and slot 10 (by handle), at an offset too.
        std::string back(data.size(), '\0');
        uint64_t length = back.size();
        EXPECT_EQ(0, p->ReadObjectByHandle(c.name, back.data(), 0, &length, nullptr, 0, nullptr));
        EXPECT_EQ(data.size(), length);
        EXPECT_EQ(data, back);
        std::wstring h;
        ASSERT_EQ(0, p->OpenObject(c.name, &h));
        EXPECT_EQ(c.name, h);
        std::string tail(1000, '\0');
        length = tail.size();
        EXPECT_EQ(0, p->ReadObject(h, tail.data(), 5000, &length));
        EXPECT_EQ(data.substr(5000, 1000), tail);
        EXPECT_EQ(0, p->CloseObject(h));
    }
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(m_root + "/chunks/old")));  // slot 34 writes the second name
}

// An object's folder is found or made: a write into a missing folder makes
// it and logs no failure, one into a folder that is there writes at once, and
// one below a name that is a file fails with one failure logged.
TEST_F(ShareConnectorTest, AWriteFindsOrMakesItsFolderAndLogsAFailedCreationOnce) {
    ICloudPluginInterface* p = Plugin();
    nox_test::WriteHostFile(m_root + "/plain", "file");
    struct Case {
        std::wstring name;
        int failures;  // "Failed to CreateFile" lines the write logs
    };
    const std::vector<Case> cases = {{L"x\\y\\first", 0}, {L"x\\y\\second", 0}, {L"x\\third", 0}, {L"plain\\z", 1}};
    const auto count = [](const std::wstring& text, const std::wstring& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name));
        const size_t before = count(LogText(), L"Failed to CreateFile");
        std::wstring handle;
        const int rc = p->WriteObject(c.name, "bytes", 5, nullptr, &handle);
        EXPECT_EQ(static_cast<size_t>(c.failures), count(LogText(), L"Failed to CreateFile") - before);
        if (c.failures == 0) {
            EXPECT_EQ(0, rc);
            std::string relative = plat::ToUtf8(c.name);
            std::replace(relative.begin(), relative.end(), '\\', '/');
            EXPECT_EQ("bytes", OnDisk(relative));
        } else {
            EXPECT_NE(0, rc);
        }
    }
    EXPECT_EQ("file", OnDisk("plain"));
}

TEST_F(ShareConnectorTest, ReadsReportTheBytesReallyRead) {
    ICloudPluginInterface* p = Plugin();
    nox_test::WriteHostFile(m_root + "/cut", "0123456789");
    std::string buffer(64, '\0');
    uint64_t length = 64;
    EXPECT_EQ(0, p->ReadObjectByHandle(L"cut", buffer.data(), 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(10u, length);
    length = 64;
    EXPECT_EQ(0, p->ReadObjectByHandle(L"cut", buffer.data(), 8, &length, nullptr, 0, nullptr));
    EXPECT_EQ(2u, length);
    length = 4;
    EXPECT_NE(0,
              p->ReadObjectByHandle(L"cut", buffer.data(), 10, &length, nullptr, 0, nullptr));  // nothing past the end
    EXPECT_EQ(0u, length);
    nox_test::WriteHostFile(m_root + "/empty", "");
    length = 4;
    EXPECT_EQ(23, p->ReadObjectByHandle(L"empty", buffer.data(), 0, &length, nullptr, 0, nullptr));
    length = 0;
    EXPECT_EQ(0, p->ReadObjectByHandle(L"empty", buffer.data(), 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(3, p->ReadObjectByHandle(L"missing", buffer.data(), 0, &length, nullptr, 0, nullptr));
}

TEST_F(ShareConnectorTest, SizeAndCreationTimeComeFromTheFile) {
    ICloudPluginInterface* p = Plugin();
    nox_test::WriteHostFile(m_root + "/obj", "12345");
    PluginValue value;
    EXPECT_EQ(0, p->GetObjectMetaData(L"obj", L"Size", &value));
    EXPECT_EQ(L"5", value.text);
    EXPECT_EQ(kPluginValueNumber, value.type);
    EXPECT_EQ(0, p->SetObjectMetaData(L"obj", {L"Size", {L"999", 1}}));
    EXPECT_EQ(0, p->GetObjectMetaData(L"obj", L"Size", &value));
    EXPECT_EQ(L"5", value.text);
    EXPECT_EQ(24, p->GetObjectMetaData(L"obj", L"size", &value));
    EXPECT_EQ(0, p->GetObjectMetaData(L"obj", L"CreationTime", &value));
    EXPECT_EQ(kPluginValueDateTime, value.type);
    EXPECT_EQ(19u, value.text.size()) << plat::ToUtf8(value.text);
    EXPECT_EQ(L'T', value.text[10]);
    PluginMetaDataMap both;
    EXPECT_EQ(0, p->GetObjectMetaData(L"obj", &both));
    EXPECT_EQ(L"5", both[L"Size"].text);
    EXPECT_EQ(2u, both.size());

    // Larger than 4 GiB (a sparse file): the full length.
    ASSERT_EQ(0, truncate((m_root + "/obj").c_str(), 5368709120ll + 3));
    EXPECT_EQ(0, p->GetObjectMetaData(L"obj", L"Size", &value));
    EXPECT_EQ(L"5368709123", value.text);
    nox_test::WriteHostFile(m_root + "/obj", "");

    ASSERT_EQ(0, mkdir((m_root + "/folder").c_str(), 0755));
    int exists = 7;
    EXPECT_EQ(0, p->IsObjectExist(L"folder", &exists));
    EXPECT_EQ(0, exists);
    EXPECT_EQ(102, p->GetObjectMetaData(L"folder", L"Size", &value));
    EXPECT_EQ(102, p->GetObjectMetaData(L"folder", &both));
}

TEST_F(ShareConnectorTest, SubListsFindDirectoryMarkers) {
    ICloudPluginInterface* p = Plugin();
    ASSERT_EQ(0, mkdir((m_root + "/ZQ_ROOT_").c_str(), 0755));
    for (const char* f : {"ZQ_ROOT_.dir", "ZQ_ROOT_/a.dir", "ZQ_ROOT_/B.DIR", "ZQ_ROOT_/a.meta", "ZQ_ROOT_/c.dir.x"})
        nox_test::WriteHostFile(m_root + "/" + f, "m");
    ASSERT_EQ(0, mkdir((m_root + "/ZQ_ROOT_/d.dir").c_str(), 0755));  // a folder never matches
    auto names = [&](const std::wstring& prefix) {
        ObjectSubList* list = nullptr;
        EXPECT_EQ(0, p->GetObjectSubList(prefix, &list));
        std::set<std::wstring> out;
        if (list)
            for (const auto& e : *list) {
                out.insert(e.first);
                EXPECT_EQ(nullptr, e.second);
            }
        p->FreeObjectSubListMemory(list);
        return out;
    };
    EXPECT_EQ((std::set<std::wstring>{L"a.dir", L"B.DIR"}), names(L"ZQ_ROOT_\\*"));
    EXPECT_EQ((std::set<std::wstring>{L"a.dir"}), names(L"ZQ_ROOT_\\a"));
    EXPECT_EQ((std::set<std::wstring>{L"ZQ_ROOT_.dir"}), names(L"ZQ_ROOT_"));
    EXPECT_EQ((std::set<std::wstring>{}), names(L"nothing\\*"));
    p->FreeObjectSubListMemory(nullptr);
}

TEST_F(ShareConnectorTest, DeletesFollowTheMarkerRules) {
    ICloudPluginInterface* p = Plugin();
    auto exists = [&](const char* f) { return plat::PathExists(plat::FromUtf8(m_root + "/" + f)); };
    // x.dir with an empty folder x: both go.
    nox_test::WriteHostFile(m_root + "/x.dir", "m");
    mkdir((m_root + "/x").c_str(), 0755);
    EXPECT_EQ(0, p->DeleteCachedObjectByName(L"x.dir"));
    EXPECT_FALSE(exists("x.dir"));
    EXPECT_FALSE(exists("x"));
    // y.dir whose folder y holds an object: only the marker goes.
    nox_test::WriteHostFile(m_root + "/y.dir", "m");
    mkdir((m_root + "/y").c_str(), 0755);
    nox_test::WriteHostFile(m_root + "/y/keep", "k");
    EXPECT_EQ(0, p->DeleteObjectByHandle(std::wstring(L"y.dir")));
    EXPECT_FALSE(exists("y.dir"));
    EXPECT_TRUE(exists("y/keep"));
    // A missing marker leaves its folder alone.
    EXPECT_EQ(0, p->DeleteObjectByName(L"y.dir"));
    EXPECT_TRUE(exists("y"));
    // Batches: count 0 succeeds; the first failure stops the batch.
    EXPECT_EQ(0, p->DeleteObjectByHandle(nullptr, 0));
    nox_test::WriteHostFile(m_root + "/one", "1");
    nox_test::WriteHostFile(m_root + "/three", "3");
    const std::wstring batch[] = {L"one", L"..\\two", L"three"};
    EXPECT_EQ(35, p->DeleteObjectByHandle(batch, 3));
    EXPECT_FALSE(exists("one"));
    EXPECT_TRUE(exists("three"));
    int size = 0;
    EXPECT_EQ(0, p->GetDeleteBatchSize(&size));
    EXPECT_EQ(1024, size);
}

TEST_F(ShareConnectorTest, NamesThatLeaveTheRootAreRefused) {
    std::string outside = nox_test::MakeTempFolder("outside");
    nox_test::WriteHostFile(outside + "/victim", "precious");
    ICloudPluginInterface* p = Plugin();
    std::string rel = "../" + outside.substr(outside.find_last_of('/') + 1);
    const std::vector<std::wstring> names = {
        L"..\\victim",
        L"a\\..\\..\\victim",
        L"../x",
        L"C:\\Windows\\x",
        L"\\\\server\\share\\x",
        L"//etc/x",
        plat::FromUtf8(rel) + L"\\victim",
        L"a:b",
        L"..",
    };
    for (const std::wstring& name : names) {
        SCOPED_TRACE(plat::ToUtf8(name));
        std::wstring handle;
        int exists = 9;
        std::string buffer(8, '\0');
        uint64_t length = 8;
        PluginValue value;
        EXPECT_EQ(35, p->WriteCachedObject(name, "evil", 4, nullptr, &handle));
        EXPECT_EQ(35, p->CreateObject(name, &handle));
        EXPECT_EQ(L"", handle);
        EXPECT_EQ(35, p->OpenObject(name, &handle));
        EXPECT_EQ(35, p->IsObjectExist(name, &exists));
        EXPECT_EQ(0, exists);
        EXPECT_EQ(35, p->ReadObjectByHandle(name, buffer.data(), 0, &length, nullptr, 0, nullptr));
        EXPECT_EQ(35, p->GetObjectMetaData(name, L"Size", &value));
        EXPECT_EQ(35, p->DeleteCachedObjectByName(name));
        if (name != L"..") {  // ".." + ".dir" is an ordinary name
            ObjectSubList* list = nullptr;
            EXPECT_EQ(35, p->GetObjectSubList(name, &list));
            p->FreeObjectSubListMemory(list);
        }
    }
    EXPECT_EQ("precious", nox_test::ReadHostFile(outside + "/victim"));
    std::vector<plat::DirEntry> entries;
    EXPECT_EQ(0u, plat::Fs().List(plat::FromUtf8(outside), &entries));
    EXPECT_EQ(1u, entries.size());
    // A leading single backslash stays below the root.
    std::wstring handle;
    EXPECT_EQ(0, p->WriteCachedObject(L"\\lead", "ok", 2, nullptr, &handle));
    EXPECT_EQ("ok", OnDisk("lead"));
}

// Links planted in the share lead nowhere: a folder link where an archived
// folder was, a file link where an object was, and links to "." and "..".
// Writes, reads, renames at commit, deletes, listings and the size walk
// either stay below the root or fail with the plug-in's not-found or access
// codes; nothing outside the root is created, changed, deleted or counted.
TEST_F(ShareConnectorTest, LinksPlantedInTheShareLeadNowhere) {
    const std::string outside = nox_test::MakeTempFolder("outside");
    nox_test::WriteHostFile(outside + "/victim", "precious");
    nox_test::WriteHostFile(outside + "/x.dir", "marker");
    mkdir((outside + "/x").c_str(), 0700);
    nox_test::WriteHostFile(outside + "/big", std::string(100000, 'b'));
    const auto before = nox_test::HostTreeOf(outside);
    mkdir((m_root + "/real").c_str(), 0700);
    nox_test::WriteHostFile(m_root + "/real/object", std::string(10, 'r'));
    ASSERT_EQ(0, symlink(outside.c_str(), (m_root + "/dir").c_str()));
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (m_root + "/obj").c_str()));
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (m_root + "/real/obj").c_str()));
    ASSERT_EQ(0, symlink(".", (m_root + "/loop").c_str()));
    ASSERT_EQ(0, symlink("..", (m_root + "/real/up").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (m_root + "/real/x").c_str()));
    ICloudPluginInterface* p = Plugin();
    const std::vector<std::wstring> names = {
        L"dir\\victim",    L"DIR\\Victim", L"dir\\new",           L"dir\\x\\chunk",   L"obj",
        L"real\\obj",      L"OBJ",         L"loop\\real\\object", L"loop\\loop\\obj", L"real\\up\\dir\\victim",
        L"real\\x\\fresh",
    };
    for (const std::wstring& name : names) {
        SCOPED_TRACE(plat::ToUtf8(name));
        std::wstring handle;
        EXPECT_EQ(25, p->WriteCachedObject(name, "evil", 4, nullptr, &handle));
        EXPECT_EQ(25, p->WriteObject(name, "evil", 4, nullptr, &handle));
        EXPECT_EQ(25, p->UpdateCachedObjectByName(name, "evil", 4, nullptr));
        int rc = p->CreateObject(name, &handle);
        EXPECT_TRUE(rc == 25 || (rc == 0 && p->CloseObject(handle) == 25)) << rc;
        int exists = 9;
        EXPECT_EQ(25, p->IsObjectExist(name, &exists));
        EXPECT_EQ(0, exists);
        EXPECT_EQ(25, p->OpenObject(name, &handle));
        EXPECT_EQ(L"", handle);
        std::string buffer(8, '\0');
        uint64_t length = buffer.size();
        EXPECT_EQ(25, p->ReadObjectByName(name, buffer.data(), 0, &length, nullptr, 0, nullptr));
        EXPECT_EQ(std::string(8, '\0'), buffer);
        PluginValue value;
        EXPECT_EQ(102, p->GetObjectMetaData(name, L"Size", &value));  // the code of a missing object file
        EXPECT_EQ(0, p->DeleteCachedObjectByName(name));              // a delete of what is no object does nothing
        EXPECT_EQ(0, p->DeleteObjectByHandle(&name, 1));
    }
    // Markers whose folders are links: the marker goes, the link stays and
    // nothing it names is touched. Listings never enter a link.
    nox_test::WriteHostFile(m_root + "/dir.dir", "m");
    nox_test::WriteHostFile(m_root + "/real/x.dir", "m");
    for (const wchar_t* marker : {L"dir.dir", L"real\\x.dir", L"dir\\x.dir", L"loop\\dir.dir"})
        EXPECT_EQ(0, p->DeleteCachedObjectByName(marker)) << plat::ToUtf8(marker);
    EXPECT_FALSE(plat::PathExists(Root() + L"\\dir.dir"));
    struct stat st {};
    EXPECT_EQ(0, lstat((m_root + "/dir").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const wchar_t* selection : {L"dir\\*", L"loop\\*", L"real\\x\\*", L"real\\up\\*", L"*"}) {
        ObjectSubList* list = nullptr;
        EXPECT_EQ(0, p->GetObjectSubList(selection, &list));
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(0u, list->size()) << plat::ToUtf8(selection);
        p->FreeObjectSubListMemory(list);
    }
    // The size walk counts the one real object, steps over every link and
    // ends (the links to "." and ".." kept the old walk going round).
    uint64_t total = 0;
    EXPECT_EQ(0, p->GetAllObjectsSize(&total));
    EXPECT_EQ(10u, total);
    EXPECT_EQ(before, nox_test::HostTreeOf(outside));
    EXPECT_EQ(std::string(10, 'r'), OnDisk("real/object"));
    // The links themselves are left as they were (only the plug-in's own
    // objects are its to delete).
    for (const char* link : {"dir", "obj", "real/obj", "loop", "real/up", "real/x"}) {
        EXPECT_EQ(0, lstat((m_root + "/" + link).c_str(), &st)) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    // A FIFO where an object belongs is refused at once, never waited on.
    ASSERT_EQ(0, mkfifo((m_root + "/real/fifo").c_str(), 0600));
    std::string buffer(8, '\0');
    uint64_t length = buffer.size();
    EXPECT_NE(0, p->ReadObjectByName(L"real\\fifo", buffer.data(), 0, &length, nullptr, 0, nullptr));
    EXPECT_EQ(0, p->DeleteCachedObjectByName(L"real\\fifo"));
    // Real objects below the root still work beside them.
    std::wstring handle;
    EXPECT_EQ(0, p->WriteCachedObject(L"real\\fresh", "ok", 2, nullptr, &handle));
    EXPECT_EQ("ok", OnDisk("real/fresh"));
    EXPECT_EQ(0, p->DeleteCachedObjectByName(L"real\\fresh"));
}

TEST_F(ShareConnectorTest, OpenObjectsFollowTheTableRules) {
    ICloudPluginInterface* p = Plugin();
    nox_test::WriteHostFile(m_root + "/r", "read me");
    std::wstring h1, h2, h3;
    EXPECT_EQ(0, p->OpenObject(L"r", &h1));
    EXPECT_EQ(23, p->OpenObject(L"r", &h2));
    EXPECT_EQ(L"", h2);
    EXPECT_EQ(25, p->CreateObject(L"r", &h3));
    EXPECT_EQ(L"", h3);
    EXPECT_EQ(25, p->WriteObject(L"r", "x", 1, nullptr, &h3));
    EXPECT_EQ("read me", OnDisk("r"));
    EXPECT_EQ(0, p->CloseObject(h1));
    EXPECT_EQ(12, p->CloseObject(h1));
    EXPECT_EQ(8, p->CloseObject(L""));
    EXPECT_EQ(8, p->OpenObject(L"", &h1));
    EXPECT_EQ(8, p->CreateObject(L"", &h1));
    EXPECT_EQ(12, p->WriteObject(L"", "x", 1, nullptr, &h1));
    EXPECT_EQ(12, p->WriteObject(std::wstring(L"nothandle"), "x", 1));
    EXPECT_EQ(3, p->OpenObject(L"missing", &h1));

    // A rewrite shows nothing until it is closed, then the whole new content.
    std::wstring w;
    ASSERT_EQ(0, p->CreateObject(L"r", &w));
    EXPECT_EQ(0, p->WriteObject(w, "new ", 4));
    EXPECT_EQ(0, p->WriteObject(w, "content", 7));
    EXPECT_EQ("read me", OnDisk("r"));
    EXPECT_EQ(0, p->CloseObject(w));
    EXPECT_EQ("new content", OnDisk("r"));
    std::vector<plat::DirEntry> entries;
    EXPECT_EQ(0u, plat::Fs().List(Root(), &entries));
    EXPECT_EQ(1u, entries.size()) << "no temporary file is left";
}

TEST_F(ShareConnectorTest, AKilledRewriteLeavesTheOldObject) {
    ICloudPluginInterface* p = Plugin();
    std::wstring handle;
    const std::string old = Pattern(300000, 1);
    ASSERT_EQ(0, p->WriteCachedObject(L"dir\\object", old.data(), old.size(), nullptr, &handle));
    KillWhileWriting(p, L"dir\\object", Pattern(100000, 2));
    EXPECT_EQ(old, OnDisk("dir/object"));
    // A failed write is not committed at close either.
    const std::string next = Pattern(5000, 3);
    ASSERT_EQ(0, p->UpdateCachedObjectByName(L"dir\\object", next.data(), next.size(), nullptr));
    EXPECT_EQ(next, OnDisk("dir/object"));
}

// A rewrite killed before its close leaves its temporary file beside the
// object. The size walk never counts such files; once one is old and no one
// holds it open, the walk removes it, as a marker's delete does before it
// removes the marker's folder. The file of a write still going on is kept.
TEST_F(ShareConnectorTest, LeftoversOfKilledWritesAreNeverCountedAndAreCleared) {
    ICloudPluginInterface* p = Plugin();
    auto temporaries = [&](const std::string& folder) {
        std::vector<std::wstring> names;
        std::vector<plat::DirEntry> entries;
        (void)plat::Fs().List(plat::FromUtf8(m_root + "/" + folder), &entries);
        for (const auto& e : entries)
            if (IsWriteTemporaryName(e.name)) names.push_back(e.name);
        return names;
    };
    auto age = [&](const std::string& folder) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        const FILETIME old =
            plat::U64ToFileTime(plat::FileTimeToU64(now) - 2 * kLeftoverTemporaryAgeSeconds * 10000000ull);
        for (const std::wstring& name : temporaries(folder))
            EXPECT_EQ(0u, plat::Fs().SetTimes(plat::FromUtf8(m_root + "/" + folder + "/") + name, nullptr, &old));
    };
    std::wstring handle;
    ASSERT_EQ(0, p->WriteCachedObject(L"dir\\object", "0123456789", 10, nullptr, &handle));
    KillWhileWriting(p, L"dir\\object", "partial");
    ASSERT_EQ(1u, temporaries("dir").size());
    uint64_t total = 0;
    EXPECT_EQ(0, p->GetAllObjectsSize(&total));
    EXPECT_EQ(10u, total);
    EXPECT_EQ(1u, temporaries("dir").size()) << "a young one may still be written";

    std::wstring live;
    ASSERT_EQ(0, p->CreateObject(L"dir\\live", &live));
    ASSERT_EQ(0, p->WriteObject(live, "live", 4));
    ASSERT_EQ(2u, temporaries("dir").size());
    age("dir");
    EXPECT_EQ(0, p->GetAllObjectsSize(&total));
    EXPECT_EQ(10u, total);
    ASSERT_EQ(1u, temporaries("dir").size()) << "the live write's file stays";
    EXPECT_EQ(0, p->CloseObject(live));
    EXPECT_EQ("live", OnDisk("dir/live"));
    EXPECT_EQ(0u, temporaries("dir").size());

    // A marker's delete takes its folder along, leftovers and all.
    ASSERT_EQ(0, p->WriteCachedObject(L"gone.dir", "m", 1, nullptr, &handle));
    ASSERT_EQ(0, plat::CreateDirectoryTree(Root() + L"\\gone"));
    KillWhileWriting(p, L"gone\\chunk", "partial");
    age("gone");
    EXPECT_EQ(0, p->DeleteCachedObjectByName(L"gone.dir"));
    EXPECT_FALSE(plat::PathExists(Root() + L"\\gone"));
}

// A data chunk under a new name is committed without its own flush: nothing
// names it yet. The next commit of any other object (the metadata that names
// the chunks, a replaced object) and the plug-in's end flush the chunks first,
// so a power cut never leaves metadata that names a chunk it lost.
// A folder swapped for a link to a folder outside after a new chunk was
// committed into it: the chunk's deferred flush at the plug-in's end does
// not reach through the link (before, it reopened the chunk by path and
// flushed the file outside, answering success for a chunk that is not in
// the share). The root's own checks act on entries of the root as the
// rest does: a link planted as their test file is neither written through
// nor removed.
TEST_F(ShareConnectorTest, ALinkSwappedInLeadsNeitherTheDeferredFlushNorTheRootChecksOut) {
    const std::string outside = nox_test::MakeTempFolder("outside");
    nox_test::WriteHostFile(outside + "/chunk", "outside bytes");
    nox_test::WriteHostFile(outside + "/victim", "precious");
    const auto before = nox_test::HostTreeOf(outside);
    ICloudPluginInterface* p = Plugin();
    const std::string bytes = Pattern(5000, 6);
    std::wstring handle;
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk", bytes.data(), bytes.size(), nullptr, &handle));
    ASSERT_EQ(0, rename((m_root + "/f").c_str(), (m_root + "/f-moved").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (m_root + "/f").c_str()));
    EXPECT_EQ(25, p->DeInit());
    EXPECT_EQ(before, nox_test::HostTreeOf(outside));
    EXPECT_EQ(bytes, OnDisk("f-moved/chunk"));

    for (const std::string& target : {outside + "/victim", outside + "/new"}) {
        SCOPED_TRACE(target);
        const std::string link = m_root + "/NTFSPluginTest.txt";
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        p = Plugin();
        EXPECT_EQ(0, p->CheckConnectivity());
        int rights = 9;
        EXPECT_EQ(0, p->CheckAccessRights(&rights));
        EXPECT_EQ(1, rights);  // listed, not written
        struct stat st {};
        EXPECT_EQ(0, lstat(link.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(before, nox_test::HostTreeOf(outside));
        ASSERT_EQ(0, unlink(link.c_str()));
    }
}

TEST_F(ShareConnectorTest, APowerCutNeverLosesAChunkThatACommittedObjectMayName) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = Plugin();
    fs.SyncEverything();
    const std::string one = Pattern(70000, 1), two = Pattern(1 << 20, 2), meta = Pattern(900, 3);
    std::wstring handle;
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk1", one.data(), one.size(), nullptr, &handle));
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk2", two.data(), two.size(), nullptr, 0, &handle));
    ASSERT_EQ(0, p->WriteObject(L"f.meta", meta.data(), meta.size(), nullptr, &handle));
    const std::string three = Pattern(5000, 4);
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk3", three.data(), three.size(), nullptr, &handle));
    ASSERT_EQ(three, OnDisk("f/chunk3"));  // readable at once
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(one, OnDisk("f/chunk1"));
    EXPECT_EQ(two, OnDisk("f/chunk2"));
    EXPECT_EQ(meta, OnDisk("f.meta"));
    EXPECT_FALSE(plat::PathExists(Root() + L"\\f\\chunk3"));  // named by nothing committed: lost whole

    // A chunk that replaces an existing object is flushed with its commit.
    p = Plugin();
    const std::string again = Pattern(4000, 5);
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk1", again.data(), again.size(), nullptr, &handle));
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(again, OnDisk("f/chunk1"));

    // The plug-in's end flushes what waits.
    p = Plugin();
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk4", three.data(), three.size(), nullptr, &handle));
    ASSERT_EQ(0, p->DeInit());
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(three, OnDisk("f/chunk4"));

    // A chunk that cannot be flushed fails the commit that would name it.
    p = Plugin();
    ASSERT_EQ(0, p->WriteCachedObject(L"f\\chunk5", three.data(), three.size(), nullptr, &handle));
    fs.FailOperation(1, ERROR_CRC, L"chunk5");
    EXPECT_NE(0, p->WriteObject(L"g.meta", meta.data(), meta.size(), nullptr, &handle));
    EXPECT_FALSE(plat::PathExists(Root() + L"\\g.meta"));

    // Many chunks waiting (more than are flushed at once, in two folders):
    // all reach the disk with the commit, and one that fails among them
    // still fails it.
    for (int round = 0; round < 2; ++round) {
        p = Plugin();
        for (int i = 0; i < 20; ++i) {
            const std::wstring name = (i % 2 ? L"h\\c" : L"k\\c") + std::to_wstring(round * 100 + i);
            ASSERT_EQ(0, p->WriteCachedObject(name, three.data(), three.size(), nullptr, &handle));
        }
        if (round == 1) fs.FailOperation(1, ERROR_CRC, L"c113");
        const int rc = p->WriteObject(L"m" + std::to_wstring(round), meta.data(), meta.size(), nullptr, &handle);
        EXPECT_EQ(round == 0, rc == 0) << round;
        if (round == 0) {
            ASSERT_EQ(0u, fs.SimulateCrash());
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(three, OnDisk(std::string(i % 2 ? "h/c" : "k/c") + std::to_string(i))) << i;
        }
    }
    EXPECT_FALSE(plat::PathExists(Root() + L"\\m1"));
}

// Reads an object whole through the plug-in; empty when it cannot be read.
std::string ReadBack(ICloudPluginInterface* p, const std::wstring& name, size_t size) {
    std::string bytes(size + 1, '\0');
    uint64_t length = bytes.size();
    if (p->ReadObjectByName(name, bytes.data(), 0, &length, nullptr, 0, nullptr) != 0) return std::string();
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

// Staged writes and deletes: the disk keeps the old objects until the flush,
// the plug-in answers with the new ones meanwhile, and a power cut at any
// step of the flush leaves each object old or new whole, with every chunk a
// new object may name and every object an old one names.
class ShareStagingTest : public ShareConnectorTest {
protected:
    const std::string m_oldMeta = Pattern(700, 11), m_newMeta = Pattern(1300, 12);
    const std::string m_oldChunk = Pattern(9000, 13), m_newChunk = Pattern(70000, 14);

    // Old objects on the disk, durable; then, staged, a new chunk, the
    // metadata replaced and the old chunk deleted.
    ICloudPluginInterface* StageAGroup(nox_test::FaultFs& fs) {
        ICloudPluginInterface* p = Plugin();
        std::wstring handle;
        EXPECT_EQ(0, p->WriteObject(L"f.meta", m_oldMeta.data(), m_oldMeta.size(), nullptr, &handle));
        EXPECT_EQ(0, p->WriteCachedObject(L"f\\c1", m_oldChunk.data(), m_oldChunk.size(), nullptr, &handle));
        EXPECT_EQ(0, p->StageAndFlush(1));
        fs.SyncEverything();
        EXPECT_EQ(0, p->WriteCachedObject(L"f\\c2", m_newChunk.data(), m_newChunk.size(), nullptr, 0, &handle));
        EXPECT_EQ(0, p->UpdateCachedObjectByName(L"F.META", m_newMeta.data(), m_newMeta.size(), nullptr));
        EXPECT_EQ(0, p->DeleteObjectByName(L"f\\c1"));
        return p;
    }
    // The disk holds the old group or the new one, each object whole.
    void ExpectOldOrNew() {
        const std::string meta = OnDisk("f.meta");
        if (meta == m_oldMeta) {
            EXPECT_EQ(m_oldChunk, OnDisk("f/c1"));
        } else {
            EXPECT_EQ(m_newMeta, meta);
            EXPECT_EQ(m_newChunk, OnDisk("f/c2"));
        }
    }
};

TEST_F(ShareStagingTest, StagedObjectsReadAsWrittenWhileTheDiskKeepsTheOldOnesUntilTheFlush) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = StageAGroup(fs);
    EXPECT_EQ(m_oldMeta, OnDisk("f.meta"));
    EXPECT_EQ(m_oldChunk, OnDisk("f/c1"));
    // The plug-in answers with what was written, under any case of the name.
    EXPECT_EQ(m_newMeta, ReadBack(p, L"f.meta", m_newMeta.size()));
    PluginValue size;
    ASSERT_EQ(0, p->GetObjectMetaData(L"F.meta", L"Size", &size));
    EXPECT_EQ(std::to_wstring(m_newMeta.size()), size.text);
    int exists = 1;
    ASSERT_EQ(0, p->IsObjectExist(L"f\\c1", &exists));
    EXPECT_EQ(0, exists);
    std::wstring handle;
    EXPECT_NE(0, p->OpenObject(L"f\\c1", &handle));
    ObjectSubList* list = nullptr;
    ASSERT_EQ(0, p->GetObjectSubList(L"f\\*", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0u, list->count(L"c1.dir"));
    p->FreeObjectSubListMemory(list);
    // A staged object written again: the newest write wins.
    const std::string newest = Pattern(500, 15);
    ASSERT_EQ(0, p->WriteObject(L"f.meta", newest.data(), newest.size(), nullptr, &handle));
    EXPECT_EQ(newest, ReadBack(p, L"f.meta", newest.size()));

    // A power cut before the flush: the old objects, whole.
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(m_oldMeta, OnDisk("f.meta"));
    EXPECT_EQ(m_oldChunk, OnDisk("f/c1"));

    // After the flush, the new ones survive a power cut; the delete is done.
    p = StageAGroup(fs);
    ASSERT_EQ(0, p->StageAndFlush(0));
    EXPECT_FALSE(plat::PathExists(Root() + L"\\f\\c1"));
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(m_newMeta, OnDisk("f.meta"));
    EXPECT_EQ(m_newChunk, OnDisk("f/c2"));

    // Staging off: each write is committed at its close again.
    p = Plugin();
    ASSERT_EQ(0, p->WriteObject(L"f.meta", m_oldMeta.data(), m_oldMeta.size(), nullptr, &handle));
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(m_oldMeta, OnDisk("f.meta"));
}

TEST_F(ShareStagingTest, APowerCutAtAnyStepOfTheFlushLeavesTheOldObjectsOrTheNewOnes) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = StageAGroup(fs);
    fs.ResetOperationCount();
    ASSERT_EQ(0, p->StageAndFlush(1));
    const uint64_t ops = fs.OperationCount();
    ASSERT_GT(ops, 4u);
    for (uint64_t n = 1; n <= ops; ++n) {
        SCOPED_TRACE("power cut after operation " + std::to_string(n) + " of " + std::to_string(ops));
        (void)plat::Fs().Delete(Root() + L"\\f\\c2");  // a new group each time
        p = StageAGroup(fs);
        fs.ResetOperationCount();
        fs.CrashAfter(n);
        (void)p->StageAndFlush(1);
        ASSERT_EQ(0u, fs.Recover());
        ExpectOldOrNew();
    }
}

TEST_F(ShareStagingTest, AFlushThatFailsKeepsTheStagedObjectsForTheNextOne) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = StageAGroup(fs);
    fs.FailOperation(1, ERROR_CRC, L"\\f\\c2");
    EXPECT_NE(0, p->StageAndFlush(1));
    EXPECT_EQ(m_oldMeta, OnDisk("f.meta"));
    EXPECT_EQ(m_oldChunk, OnDisk("f/c1"));
    EXPECT_EQ(m_newMeta, ReadBack(p, L"f.meta", m_newMeta.size()));
    // The next flush puts them in place.
    ASSERT_EQ(0, p->StageAndFlush(0));
    ASSERT_EQ(0u, fs.SimulateCrash());
    ExpectOldOrNew();
    EXPECT_EQ(m_newMeta, OnDisk("f.meta"));
}

// A flush whose second round fails (the folders of the objects it put in
// place) deletes nothing, and the next flush makes those objects durable
// before it runs the deletes: a power cut after it finds the new group
// whole, never the old metadata without the chunk it names.
TEST_F(ShareStagingTest, AFlushWhoseFoldersFailedToFlushLeavesTheDeletesForTheNext) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = StageAGroup(fs);
    // The first folder flushed is that of the new chunk, before anything is
    // put in place; the second, that of the metadata put in place.
    nox_test::FaultSpec spec;
    spec.first = 2;
    spec.ops = nox_test::kOpSyncDirectory;
    spec.error = ERROR_CRC;
    fs.InjectFault(spec);
    EXPECT_NE(0, p->StageAndFlush(1));
    EXPECT_EQ(1u, fs.FaultsInjected());
    EXPECT_EQ(m_newMeta, OnDisk("f.meta"));  // put in place, not yet durable
    EXPECT_EQ(m_oldChunk, OnDisk("f/c1"));   // not deleted
    fs.ClearFaults();
    ASSERT_EQ(0, p->StageAndFlush(0));
    EXPECT_FALSE(plat::PathExists(Root() + L"\\f\\c1"));
    ASSERT_EQ(0u, fs.SimulateCrash());
    EXPECT_EQ(m_newMeta, OnDisk("f.meta"));
    EXPECT_EQ(m_newChunk, OnDisk("f/c2"));
}

TEST_F(ShareConnectorTest, RootAccountAndConnectivity) {
    struct Case {
        std::wstring folder;
        std::wstring stored;
    };
    const std::vector<Case> cases = {
        {Root() + L"\\", Root()},
        {Root() + L"\\\\", Root() + L"\\"},
        {Root(), Root()},
    };
    for (const Case& c : cases) {
        ICloudPluginInterface* p = Plugin(false);
        tc::FileSystemAccount account;
        account.folder = c.folder;
        EXPECT_EQ(0, p->Init(tc::FileSystemInitDocument(account)));
        std::wstring name;
        EXPECT_EQ(0, p->GetUniqueAccountName(&name));
        EXPECT_EQ(L"NTFS_" + c.stored, name);
        EXPECT_EQ(0, p->GetOwnerName(&name));
        EXPECT_EQ(L"NTFS_" + c.stored, name);
        EXPECT_EQ(0, p->CheckConnectivity());
        int rights = 0;
        EXPECT_EQ(0, p->CheckAccessRights(&rights));
        EXPECT_EQ(3, rights);
        EXPECT_FALSE(plat::PathExists(Root() + L"\\NTFSPluginTest.txt"));
    }
    ICloudPluginInterface* missing = Plugin(false);
    tc::FileSystemAccount account;
    account.folder = Root() + L"\\not-there";
    EXPECT_EQ(0, missing->Init(tc::FileSystemInitDocument(account)));
    EXPECT_EQ(39, missing->CheckConnectivity());
    int rights = 9;
    EXPECT_EQ(25, missing->CheckAccessRights(&rights));
    EXPECT_EQ(0, rights);

    ICloudPluginInterface* bad = Plugin(false);
    account.withFolder = false;
    EXPECT_EQ(2, bad->Init(tc::FileSystemInitDocument(account)));
    account.withFolder = true;
    account.folder = L"";
    EXPECT_EQ(39, bad->Init(tc::FileSystemInitDocument(account)));
    EXPECT_EQ(2, bad->Init(L"not xml at all"));

    int same = 9;
    tc::FileSystemAccount upper, lower;
    upper.folder = L"/SRV/Share";
    lower.folder = L"/srv/share";
    EXPECT_EQ(0, bad->IsSameAccount(tc::FileSystemInitDocument(upper), tc::FileSystemInitDocument(lower), &same));
    EXPECT_EQ(1, same);
    lower.folder = L"/srv/other";
    EXPECT_EQ(0, bad->IsSameAccount(tc::FileSystemInitDocument(upper), tc::FileSystemInitDocument(lower), &same));
    EXPECT_EQ(0, same);
    EXPECT_EQ(39, bad->IsSameAccount(L"<x/>", tc::FileSystemInitDocument(lower), &same));

    uint64_t minimum = 0, standard = 0, maximum = 0;
    EXPECT_EQ(0, bad->GetDefaultObjectSizeRange(&minimum, &standard, &maximum));
    EXPECT_EQ(1024u, minimum);
    EXPECT_EQ(1048576u, standard);
    EXPECT_EQ(5368709120u, maximum);
}

TEST_F(ShareConnectorTest, AllObjectsSizeCountsEveryFileBelowTheRoot) {
    ICloudPluginInterface* p = Plugin();
    nox_test::WriteHostFile(m_root + "/a", std::string(100, 'a'));
    nox_test::WriteHostFile(m_root + "/d.dir", std::string(10, 'm'));
    mkdir((m_root + "/d").c_str(), 0755);
    nox_test::WriteHostFile(m_root + "/d/b", std::string(1000, 'b'));
    uint64_t total = 0;
    EXPECT_EQ(0, p->GetAllObjectsSize(&total));
    EXPECT_EQ(1110u, total);
}

TEST_F(ShareConnectorTest, InterfaceDefaultsAnswerForSlotsThePluginLeaves) {
    ICloudPluginInterface* p = Plugin();
    std::wstring text;
    std::list<std::wstring> names;
    int flag = 0;
    EXPECT_EQ(24, p->Init(L"config", L"home"));
    EXPECT_EQ(24, p->getStorageKey(L"a", L"b", &text));
    EXPECT_EQ(24, p->GetContainerName(&text));
    EXPECT_EQ(24, p->GetBucketRegion(L"b", &text));
    EXPECT_EQ(24, p->GetListContainers(&names));
    EXPECT_EQ(24, p->IsValidContainer(L"c", &flag));
    uint64_t actual = 0;
    EXPECT_EQ(0, p->GetObjectActualSize(1, 777, &actual));
    EXPECT_EQ(777u, actual);
    EXPECT_EQ(0, p->GetLastError());
}

TEST_F(ShareConnectorTest, TheLogLevelRisesWithTheDocumentAndNeverFalls) {
    ICloudPluginInterface* p = Plugin(false, "[DEBUG]\nValue=0\n");
    tc::FileSystemAccount account;
    account.folder = Root();
    account.logLevel = 3;
    EXPECT_EQ(0, p->Init(tc::FileSystemInitDocument(account)));
    int exists = 0;
    p->IsObjectExist(L"traced-name", &exists);
    EXPECT_NE(std::wstring::npos, LogText().find(L"isobjectexist called .. <traced-name>"));
    account.logLevel = 1;
    EXPECT_EQ(0, p->Init(tc::FileSystemInitDocument(account)));
    p->IsObjectExist(L"still-traced", &exists);
    EXPECT_NE(std::wstring::npos, LogText().find(L"still-traced"));
    EXPECT_NE(std::wstring::npos, LogText().find(L"  TID:"));
}

// A share of the path table with a share password: connections counted per
// process, wrong and missing credentials refused, the password never logged.
TEST_F(ShareConnectorTest, UncRootsConnectThroughTheShareTable) {
    const std::wstring server = L"nas26", share = L"cloud";
    const std::wstring unc = L"\\\\" + server + L"\\" + share;
    plat::PathMap::SetShare(server, share, m_root);
    ASSERT_EQ(0u, plat::ShareAccounts::Add(server, share, L"*", L"Pa55-word-26"));
    auto connections = [&] {
        std::vector<CONNECTION_INFO_1> list;
        NetConnectionEnum(server, share, &list);
        return list.size();
    };
    tc::FileSystemAccount account;
    account.folder = unc + L"\\";
    account.user = L"backup";
    account.password = L"Pa55-word-26";

    ICloudPluginInterface* first = Plugin(false, "[DEBUG]\nValue=3\n");
    ICloudPluginInterface* second = Plugin(false);
    EXPECT_EQ(0, first->Init(tc::FileSystemInitDocument(account)));
    EXPECT_EQ(0, second->Init(tc::FileSystemInitDocument(account)));
    EXPECT_EQ(1u, connections());
    std::wstring handle;
    EXPECT_EQ(0, first->WriteCachedObject(L"via\\share", "unc", 3, nullptr, &handle));
    EXPECT_EQ("unc", OnDisk("via/share"));
    EXPECT_EQ(0, second->CheckConnectivity());
    std::wstring name;
    second->GetUniqueAccountName(&name);
    EXPECT_EQ(L"NTFS_" + unc, name);
    EXPECT_EQ(0, first->DeInit());
    EXPECT_EQ(1u, connections());
    EXPECT_EQ(0, first->DeInit());  // a second DeInit gives back nothing more
    EXPECT_EQ(1u, connections());
    EXPECT_EQ(0, second->DeInit());
    EXPECT_EQ(0u, connections());

    ICloudPluginInterface* wrong = Plugin(false);
    account.password = L"not-it";
    EXPECT_EQ(604, wrong->Init(tc::FileSystemInitDocument(account)));
    EXPECT_EQ(0u, connections());
    ICloudPluginInterface* missing = Plugin(false);
    account.withPassword = false;
    EXPECT_EQ(25, missing->Init(tc::FileSystemInitDocument(account)));
    account.withPassword = true;
    account.withUser = false;
    EXPECT_EQ(25, missing->Init(tc::FileSystemInitDocument(account)));

    std::wstring log = LogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Connection added to " + unc));
    EXPECT_EQ(std::wstring::npos, log.find(L"Pa55-word-26"));
    EXPECT_EQ(std::wstring::npos, log.find(L"not-it"));
    plat::ShareAccounts::Remove(server, share, L"*");
    plat::PathMap::RemoveShare(server, share);
}

TEST_F(ShareConnectorTest, EightThreadsWriteAndReadTwoHundredObjectsEach) {
    ICloudPluginInterface* p = Plugin();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::wstring name = L"t" + std::to_wstring(t) + L"\\o" + std::to_wstring(i);
                std::string data = Pattern(512 + i * 7, t * 1000 + i);
                std::wstring handle;
                if (p->WriteCachedObject(name, data.data(), data.size(), nullptr, 0, &handle) != 0) ++failures;
                std::string back(data.size(), '\0');
                uint64_t length = back.size();
                if (p->ReadObjectByHandle(name, back.data(), 0, &length, nullptr, 0, nullptr) != 0 || back != data ||
                    length != data.size())
                    ++failures;
                if (i % 3 == 0 && p->DeleteCachedObjectByName(name) != 0) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 200; ++i) {
            std::string relative = "t" + std::to_string(t) + "/o" + std::to_string(i);
            if (i % 3 == 0)
                EXPECT_FALSE(plat::PathExists(plat::FromUtf8(m_root + "/" + relative)));
            else
                EXPECT_EQ(Pattern(512 + i * 7, t * 1000 + i), OnDisk(relative)) << relative;
        }
}

// Holds the commit (the rename onto its name) of the object "slow" until
// released, so that a test can act while that object's close is under way.
class SlowCommitFs final : public nox_test::ForwardingFs {
public:
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        if (plat::FileNamePart(to) == L"slow") {
            std::unique_lock<std::mutex> hold(m_lock);
            ++m_commits;
            m_changed.notify_all();
            m_changed.wait(hold, [&] { return m_released; });
        }
        return ForwardingFs::Rename(from, to, replace);
    }
    bool WaitForCommits(int count) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_commits >= count; });
    }
    int Commits() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commits;
    }
    void Release() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_commits = 0;
    bool m_released = false;
};

// Writes first to "slow" on one thread and, once that write's close is held
// in its commit, second to the name again (as spelled) on another.
struct HeldRewrite {
    HeldRewrite(ICloudPluginInterface* p, SlowCommitFs& fs, const std::string& first, const std::wstring& again,
                const std::string& second) {
        writer = std::thread([&, p] {
            std::wstring h;
            firstRc = p->WriteObject(L"slow", first.data(), first.size(), nullptr, &h);
        });
        EXPECT_TRUE(fs.WaitForCommits(1));
        rewriter = std::thread([&, p, again] {
            std::wstring h;
            secondRc = p->WriteObject(again, second.data(), second.size(), nullptr, &h);
            secondDone = true;
        });
    }
    void Join() {
        writer.join();
        rewriter.join();
    }
    std::atomic<int> firstRc{-1}, secondRc{-1};
    std::atomic<bool> secondDone{false};
    std::thread writer, rewriter;
};

// While one object's close commits it, other objects are made, written and
// closed; a new write of the same name waits for that close, so the later
// write is the one that stays.
TEST_F(ShareConnectorTest, AnObjectsCloseHoldsBackOnlyItsOwnName) {
    SlowCommitFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = Plugin();
    const std::string first = Pattern(3000, 1), second = Pattern(5000, 2), other = Pattern(700, 3);
    HeldRewrite rewrite(p, fs, first, L"slow", second);
    // Meanwhile other objects come and go.
    std::atomic<int> othersWrong{0};
    std::promise<void> othersDone;
    std::thread others([&] {
        for (int i = 0; i < 20; ++i) {
            std::wstring h;
            const std::wstring name = L"dir\\other" + std::to_wstring(i);
            if (p->WriteObject(name, other.data(), other.size(), nullptr, &h) != 0 ||
                ReadBack(p, name, other.size()) != other)
                ++othersWrong;
        }
        othersDone.set_value();
    });
    EXPECT_EQ(std::future_status::ready, othersDone.get_future().wait_for(std::chrono::seconds(20)))
        << "other objects wait for the close of another";
    EXPECT_FALSE(rewrite.secondDone.load());
    EXPECT_EQ(1, fs.Commits()) << "the second write of the name waits for the first's close";
    fs.Release();
    rewrite.Join();
    others.join();
    EXPECT_EQ(0, othersWrong.load());
    EXPECT_EQ(0, rewrite.firstRc.load());
    EXPECT_EQ(0, rewrite.secondRc.load());
    EXPECT_EQ(2, fs.Commits());
    EXPECT_EQ(second, OnDisk("slow"));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(Root(), &entries));
    EXPECT_EQ(2u, entries.size()) << "slow and dir, no temporary file";
}

// The share finds a name without regard to case: a write of another spelling
// of an object's name while that object's close is under way is the same
// object's next write, so it waits for that close and is the one that stays.
TEST_F(ShareConnectorTest, AWriteOfANameSpelledInAnotherCaseWaitsForTheCloseOfTheFirst) {
    SlowCommitFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = Plugin();
    const std::string first = Pattern(3000, 6), second = Pattern(5000, 7);
    HeldRewrite rewrite(p, fs, first, L"SLOW", second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(rewrite.secondDone.load()) << "the write of SLOW ran beside the close of slow";
    fs.Release();
    rewrite.Join();
    EXPECT_EQ(0, rewrite.firstRc.load());
    EXPECT_EQ(0, rewrite.secondRc.load());
    EXPECT_EQ(second, ReadBack(p, L"Slow", second.size()));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(Root(), &entries));
    ASSERT_EQ(1u, entries.size()) << "one object file, no temporary file";
    EXPECT_EQ(second, OnDisk(plat::ToUtf8(entries[0].name)));
}

// While the flush puts one staged object in place, the others read as
// written without waiting for it; a read of that one waits and finds it whole.
TEST_F(ShareConnectorTest, AFlushPuttingOneObjectInPlaceHoldsBackOnlyItsName) {
    SlowCommitFs fs;
    nox_test::ScopedFs scoped(fs);
    ICloudPluginInterface* p = Plugin();
    const std::string slow = Pattern(4000, 4), other = Pattern(900, 5);
    std::wstring h;
    ASSERT_EQ(0, p->StageAndFlush(1));
    ASSERT_EQ(0, p->WriteObject(L"slow", slow.data(), slow.size(), nullptr, &h));
    ASSERT_EQ(0, p->WriteObject(L"other", other.data(), other.size(), nullptr, &h));
    std::atomic<int> flushRc{-1};
    std::thread flusher([&] { flushRc = p->StageAndFlush(0); });
    EXPECT_TRUE(fs.WaitForCommits(1));
    std::promise<std::string> otherRead;
    std::thread reader([&] { otherRead.set_value(ReadBack(p, L"other", other.size())); });
    auto otherBack = otherRead.get_future();
    EXPECT_EQ(std::future_status::ready, otherBack.wait_for(std::chrono::seconds(20)))
        << "a read of another object waits for the flush";
    std::atomic<bool> slowDone{false};
    std::string slowBack;
    std::thread slowReader([&] {
        slowBack = ReadBack(p, L"slow", slow.size());
        slowDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs.Release();
    flusher.join();
    reader.join();
    slowReader.join();
    EXPECT_EQ(0, flushRc.load());
    EXPECT_EQ(other, otherBack.get());
    EXPECT_EQ(slow, slowBack);
    EXPECT_EQ(slow, OnDisk("slow"));
    EXPECT_EQ(other, OnDisk("other"));
}

TEST(ShareServices, LongPathForms) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:\\data", L"\\\\?\\C:\\data"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
        {L"relative\\x", L"relative\\x"},
        {L"/srv/x", L"/srv/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, ToLongPath(in)) << plat::ToUtf8(in);
}

TEST(ShareServices, Win32ErrorsMapToPluginCodes) {
    const std::vector<std::pair<DWORD, int>> cases = {
        {0, 0},    {5, 25},   {112, 601},  {1219, 602}, {1220, 602}, {2202, 603}, {86, 604},
        {53, 605}, {67, 605}, {1231, 605}, {1256, 605}, {2, 23},     {1326, 23},  {87, 23},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(code, MapWin32Error(error)) << error;
}

TEST(ShareServices, FolderTreesAndObjectFiles) {
    std::string root = nox_test::MakeTempFolder("tree");
    std::wstring base = plat::FromUtf8(root);
    const plat::BeneathRoot below(base);
    EXPECT_TRUE(MakeFolderTree(below, L"one\\two"));
    EXPECT_TRUE(plat::IsDirectory(base + L"\\one\\two"));
    EXPECT_TRUE(MakeFolderTree(below, L"one"));
    EXPECT_FALSE(MakeFolderTree(below, L""));
    EXPECT_FALSE(MakeFolderTree(below, L"\\"));
    EXPECT_EQ(3, CheckObjectFile(below, L"one"));
    EXPECT_EQ(3, CheckObjectFile(below, L"missing\\file"));
    nox_test::WriteHostFile(root + "/one/f", "x");
    EXPECT_EQ(0, CheckObjectFile(below, L"one\\f"));
    EXPECT_TRUE(IsExistingFolder(below, L"one\\two"));
    EXPECT_FALSE(IsExistingFolder(below, L"one\\f"));
    EXPECT_TRUE(IsExistingFolder(base + L"\\one"));
    EXPECT_FALSE(IsExistingFolder(base + L"\\one\\f"));
    EXPECT_TRUE(CanListFolder(base));
    EXPECT_FALSE(CanListFolder(base + L"\\gone"));
    FILETIME t{};
    SYSTEMTIME st{2014, 3, 0, 9, 17, 5, 0, 0};
    SystemTimeToFileTime(&st, &t);
    EXPECT_EQ(L"2014-03-09T17:05:00", FileTimeToXmlText(t));
}

}  // namespace
