// The plain signature readers: a whole signature with its neighbours'
// decrypted credentials, damaged files, and the credentials of a remote
// destination found in its neighbours' entries.
#include <gtest/gtest.h>

#include <cstring>

#include "Destinations/DevSigReaders.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/tests/SigTestSupport.h"
#include "Errors.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

using namespace sig_test;

namespace {


class DevSigReadersTest : public sig_test::SigHostTest {
protected:
    // Links current after former with the given records (no connection made:
    // entries are built and written directly).
    void Link(const NET_CONN_INFO& current, const NET_CONN_INFO* former) {
        CQorGlintDev dev;
        DevEntryPtr cur, prev;
        ASSERT_EQ(0u, dev.GetBackupDestEntry(&current, &cur));
        if (former) {
            ASSERT_EQ(0u, dev.GetBackupDestEntry(former, &prev));
        }
        ASSERT_EQ(0u, dev.InitBackupDevEx(current.szDestPath, cur.get(), prev.get(), 1));
    }
};

TEST_F(DevSigReadersTest, WholeSignatureWithDecryptedNeighbours) {
    const std::string a = Folder("A"), b = Folder("B"), c = Folder("C");
    const NET_CONN_INFO ra = Rec(W(a), L"DA", L"ua", L"pa-1"), rb = Rec(W(b)), rc = Rec(W(c), L"", L"uc", L"pc-3");
    Link(ra, nullptr);
    Link(rb, &ra);
    Link(rc, &rb);
    // The trailing separator of the destination is not doubled.
    for (const std::wstring& dest : {W(b), W(b) + L"\\"}) {
        BKDEV_SIG_INFO info;
        ASSERT_EQ(0u, QxGetBKDevSig(&info, dest.c_str())) << plat::ToUtf8(dest);
        const QORGLINT_DEV_HEADER h = SigHeaderOf(b);
        EXPECT_EQ(kDevSigKindGuid, info.kindGuid);
        EXPECT_EQ(h.destGuid, info.destGuid);
        EXPECT_EQ(h.prevEntrySize, info.prevEntrySize);
        EXPECT_EQ(h.nextEntrySize, info.nextEntrySize);
        EXPECT_EQ(SigHeaderOf(a).destGuid, info.prevEntry.linkedDestGuid);
        EXPECT_EQ(SigHeaderOf(c).destGuid, info.nextEntry.linkedDestGuid);
        EXPECT_EQ(static_cast<DWORD>(DRIVE_FIXED), info.prevEntry.driveType);
        EXPECT_EQ(L"DA", info.prevEntry.domain);
        EXPECT_EQ(L"ua", info.prevEntry.user);
        EXPECT_EQ(L"pa-1", info.prevEntry.password);
        EXPECT_EQ(L"", info.nextEntry.domain);
        EXPECT_EQ(L"uc", info.nextEntry.user);
        EXPECT_EQ(L"pc-3", info.nextEntry.password);
        std::wstring prevPath;
        ASSERT_EQ(0u, CQorGlintDev().GetPathFromVolumeGuidPath(info.prevEntry.path, prevPath));
        EXPECT_EQ(W(a), prevPath);
    }
    // A lone destination: two empty entries.
    const std::string lone = Folder("lone");
    Link(Rec(W(lone)), nullptr);
    BKDEV_SIG_INFO info;
    ASSERT_EQ(0u, QxGetBKDevSig(&info, W(lone).c_str()));
    EXPECT_EQ(0u, info.prevEntrySize + info.nextEntrySize);
    EXPECT_TRUE(info.prevEntry.path.empty() && info.nextEntry.path.empty());
    EXPECT_FALSE(sig_test::LogsContain(L"pa-1"));
    EXPECT_FALSE(sig_test::LogsContain(L"pc-3"));
}

TEST_F(DevSigReadersTest, DamagedFilesGive1169AndKeepWhatCouldBeRead) {
    const std::string a = Folder("A"), b = Folder("B"), c = Folder("C");
    const NET_CONN_INFO ra = Rec(W(a)), rb = Rec(W(b)), rc = Rec(W(c), L"", L"u", L"p");
    Link(ra, nullptr);
    Link(rb, &ra);
    Link(rc, &rb);
    const std::string good = ReadHost(b + "/BackupDev.sig");
    const uint32_t prevSize = SigHeaderOf(b).prevEntrySize;

    BKDEV_SIG_INFO untouched;
    untouched.prevEntry.path = L"caller's";
    struct Case {
        const char* what;
        std::string bytes;
        bool nextStillRead;
    } cases[] = {
        {"short header", good.substr(0, 39), false},
        {"other kind", std::string(16, '\x01') + good.substr(16), false},
        {"prev entry path without terminator",
         [&] {
             std::string s = good;
             s[40 + 20] = '\x08';  // pathBytes 8: no terminator within
             s[40 + 21] = 0;
             s[40 + 22] = 0;
             s[40 + 23] = 0;
             return s;
         }(),
         true},
        {"prev entry sizes beyond the entry",
         [&] {
             std::string s = good;
             const uint32_t v = 600;
             std::memcpy(&s[40 + 24], &v, 4);
             return s;
         }(),
         true},
        {"next entry cut short", good.substr(0, good.size() - 5), false},
        {"huge sizes",
         [&] {
             std::string s = good;
             const uint32_t v = 0x7FFFFFFF;
             std::memcpy(&s[32], &v, 4);
             return s;
         }(),
         false},
    };
    for (const Case& c2 : cases) {
        WriteHost(b + "/BackupDev.sig", c2.bytes);
        CBKDevSigMgr mgr;
        EXPECT_EQ(static_cast<DWORD>(1169), mgr.ParseDevSig(W(b).c_str(), nullptr, nullptr, nullptr)) << c2.what;
        if (c2.nextStillRead) {
            EXPECT_TRUE(mgr.SigInfo().prevEntry.path.empty()) << c2.what;
            EXPECT_EQ(L"p", mgr.SigInfo().nextEntry.password) << c2.what << ": a bad Prev entry does not stop the Next";
        }
        BKDEV_SIG_INFO info = untouched;
        EXPECT_EQ(static_cast<DWORD>(1169), QxGetBKDevSig(&info, W(b).c_str())) << c2.what;
        EXPECT_EQ(L"caller's", info.prevEntry.path) << "left unchanged on failure";
    }
    EXPECT_TRUE(sig_test::LogsContain(L"Header length is unexpected. (39 != 40)."));
    (void)prevSize;
    BKDEV_SIG_INFO info;
    EXPECT_EQ(0x80070057u, QxGetBKDevSig(&info, nullptr));
    EXPECT_NE(0u, QxGetBKDevSig(&info, W(root_ + "/none").c_str()));
}

TEST_F(DevSigReadersTest, EntryConversionRoundTrip) {
    BKDEV_ENTRY e;
    e.linkedDestGuid = GUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    e.driveType = 4;
    e.path = L"\\\\srv\\share\\dest";
    e.domain = L"D";
    e.user = L"U";
    e.password = L"P\u00e9ssword";
    CBKDevInfo to;
    const BYTE* stored = to.InitBKDevEntry(e);
    ASSERT_NE(nullptr, stored);
    ASSERT_TRUE(IsDevEntryWellFormed(stored, to.StoredSize()));
    CBKDevInfo back(stored, to.StoredSize());
    EXPECT_EQ(e.linkedDestGuid, back.Entry().linkedDestGuid);
    EXPECT_EQ(e.driveType, back.Entry().driveType);
    EXPECT_EQ(e.path, back.Entry().path);
    EXPECT_EQ(e.domain, back.Entry().domain);
    EXPECT_EQ(e.user, back.Entry().user);
    EXPECT_EQ(e.password, back.Entry().password);
    // The device object decodes the same bytes.
    NET_CONN_INFO r = Rec(L"");
    ASSERT_EQ(0u, CQorGlintDev().GetNetConnFromDestEntry(reinterpret_cast<const QORGLINT_DEV_ENTRY*>(stored), &r));
    EXPECT_EQ(e.password, NetConnField(r.szPassword));
    // A blob that does not decrypt leaves its field empty, the others filled.
    std::string damaged(reinterpret_cast<const char*>(stored), to.StoredSize());
    damaged[damaged.size() - 1] ^= 0x5A;
    CBKDevInfo partial(reinterpret_cast<const BYTE*>(damaged.data()), damaged.size());
    EXPECT_EQ(e.user, partial.Entry().user);
    EXPECT_TRUE(partial.Entry().password.empty());
    EXPECT_TRUE(sig_test::LogsContain(L"Failed to decrypt user password information."));
    // Bytes too few for the sizes they announce are refused.
    CBKDevInfo cut;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_CORRUPT), cut.InitBKDevEntry(stored, to.StoredSize() - 1));
    EXPECT_TRUE(cut.Entry().path.empty());
}

TEST_F(DevSigReadersTest, RemoteCredentialsComeFromTheNeighbours) {
    const std::string a = Folder("A"), shareHost = Folder("share");
    plat::PathMap::SetShare(L"nas", L"backup", shareHost);
    const NET_CONN_INFO ra = Rec(W(a)), rr = Rec(L"\\\\nas\\backup", L"DOM", L"bob", L"Remote-Pw-7");
    NET_CONN_INFO info = Rec(L"", L"keep");
    // A local destination: its path only, nothing read.
    EXPECT_EQ(0u, QxGetBKInfo(&info, W(root_ + "/nowhere").c_str()));
    EXPECT_EQ(W(root_ + "/nowhere"), NetConnField(info.szDestPath));
    EXPECT_EQ(L"keep", NetConnField(info.szDomain));

    // Alone in its chain: nothing to find.
    Link(rr, nullptr);
    info = Rec(L"");
    EXPECT_EQ(QXERR_REMOTE_DEST_INFO_NOT_FOUND, QxGetBKInfo(&info, L"\\\\nas\\backup"));

    // A is linked after the share: A's Prev entry holds the share's credentials.
    const std::string remoteSig = ReadHost(shareHost + "/BackupDev.sig");
    Link(ra, nullptr);
    {
        CQorGlintDev dev;
        DevEntryPtr ea, er;
        ASSERT_EQ(0u, dev.GetBackupDestEntry(&ra, &ea));
        ASSERT_EQ(0u, dev.GetBackupDestEntry(&rr, &er));
        er->linkedDestGuid = SigHeaderOf(shareHost).destGuid;
        ea->linkedDestGuid = SigHeaderOf(a).destGuid;
        ASSERT_EQ(0u, dev.WriteFileEntryEx(DevSigPathOf(W(a)), er.get(), TRUE));
        ASSERT_EQ(0u, dev.WriteFileEntryEx(DevSigPathOf(L"\\\\nas\\backup"), ea.get(), FALSE));
    }
    info = Rec(L"");
    ASSERT_EQ(0u, QxGetBKInfo(&info, L"\\\\nas\\backup"));
    EXPECT_EQ(L"\\\\nas\\backup", NetConnField(info.szDestPath));
    EXPECT_EQ(L"DOM", NetConnField(info.szDomain));
    EXPECT_EQ(L"bob", NetConnField(info.szUserName));
    EXPECT_EQ(L"Remote-Pw-7", NetConnField(info.szPassword));
    EXPECT_FALSE(sig_test::LogsContain(L"Remote-Pw-7"));

    // Once A follows another folder, its Prev entry holds that folder's path
    // and credentials: they are not handed out as the share's.
    {
        CQorGlintDev dev;
        const NET_CONN_INFO other = Rec(W(Folder("other")), L"OTHER", L"eve", L"Other-Pw-8");
        DevEntryPtr eo;
        ASSERT_EQ(0u, dev.GetBackupDestEntry(&other, &eo));
        eo->linkedDestGuid = GUID{0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        ASSERT_EQ(0u, dev.WriteFileEntryEx(DevSigPathOf(W(a)), eo.get(), TRUE));
    }
    info = Rec(L"");
    EXPECT_EQ(QXERR_REMOTE_DEST_INFO_NOT_FOUND, QxGetBKInfo(&info, L"\\\\nas\\backup"));
    EXPECT_EQ(L"", NetConnField(info.szPassword));
    EXPECT_EQ(L"", NetConnField(info.szDestPath));
    EXPECT_EQ(0x80070057u, QxGetBKInfo(&info, nullptr));
    (void)remoteSig;
}

}  // namespace
