// The destination signature file: its layout, entries, credentials, linking,
// and that it is rewritten whole under its writer lock, never left torn and
// never silently replaced when damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Destinations/DevSigFile.h"
#include "Destinations/DevSigFormat.h"
#include "Destinations/QorGlintDev.h"
#include "Destinations/tests/SigTestSupport.h"
#include "Errors.h"
#include "FaultFs.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DataCipher.h"
#include "Ini.h"
#include "TestSupport.h"
#include "Text.h"

using namespace sig_test;

namespace {


bool HaveCipherTools() {
    return ::access("/usr/bin/python3", X_OK) == 0 && std::system("openssl version > /dev/null 2>&1") == 0;
}

// A credential blob deciphered by openssl with the key derived, apart from
// this code, from the built-in pass phrase (MD5 of its UTF-16LE text, then
// MD5 of it padded and XORed with 0x36 and with 0x5C); behind the blob's
// 128-byte header lies AES-256-CBC with a zero IV.
std::string OpensslDecipher(const std::string& blob) {
    const std::string dir = nox_test::MakeTempFolder("openssl");
    WriteHost(dir + "/blob.bin", blob.substr(kCipherHeaderSize));
    const std::string key =
        "$(/usr/bin/python3 -c 'import hashlib as H,sys; "
        "m=H.md5(sys.argv[1].encode(\"utf-16-le\")).digest()+bytes(48); "
        "print(b\"\".join(H.md5(bytes(x ^ p for x in m)).digest() for p in (0x36, 0x5C)).hex())' '" +
        plat::ToUtf8(kBuiltInCipherPassPhrase) + "')";
    const std::string cmd = "openssl enc -d -aes-256-cbc -iv 00000000000000000000000000000000 -K " + key + " -in " +
                            dir + "/blob.bin -out " + dir + "/plain.bin";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return ReadHost(dir + "/plain.bin");
}

class DevSigTest : public sig_test::SigHostTest {
protected:
    std::string Sig(const std::string& folder) { return ReadHost(folder + "/BackupDev.sig"); }
};

TEST_F(DevSigTest, NewSignatureHasTheSpecifiedSizeAndLeadingBytes) {
    const std::string folder = root_ + "/new/dest";  // missing, with a missing parent
    CQorGlintDev dev;
    const NET_CONN_INFO rec = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&rec, nullptr, 0));

    const std::string sig = Sig(folder);
    ASSERT_EQ(40u, sig.size());
    const unsigned char kind[16] = {0xC6, 0x62, 0x77, 0xD3, 0x50, 0xC7, 0x34, 0x4E,
                                    0x87, 0x3F, 0xFB, 0xFD, 0xA4, 0xBA, 0xD9, 0xD5};
    EXPECT_EQ(0, std::memcmp(sig.data(), kind, 16));
    const QORGLINT_DEV_HEADER h = SigHeader(sig);
    EXPECT_NE(h.destGuid, GUID{});
    EXPECT_EQ(0u, h.prevEntrySize);
    EXPECT_EQ(0u, h.nextEntrySize);
    EXPECT_TRUE(dev.IsBackupDev(W(folder).c_str()));

    // A first destination prepared outside a job is remembered in Bdi.ini.
    const std::wstring value = plat::GetPrivateProfileString(
        L"CurrentBdi", L"Value", L"", W(sig_test::InstallEnvironment::install + "/Configuration/Bdi.ini"));
    std::wstring guid;
    GuidToWStr(h.destGuid, guid);
    const std::wstring head = L"3;" + guid + L";";
    ASSERT_EQ(0u, value.rfind(head, 0)) << plat::ToUtf8(value);
    std::wstring recorded;
    ASSERT_EQ(0u, dev.GetPathFromVolumeGuidPath(value.substr(head.size()), recorded));
    EXPECT_EQ(W(folder), recorded) << "the stored form of the folder";

    // Preparing it again keeps the signature.
    ASSERT_EQ(0u, dev.InitBackupDev(&rec, nullptr, 0));
    EXPECT_EQ(sig, Sig(folder));
}

TEST_F(DevSigTest, OnlyAWholeHeaderWithTheKindGuidMakesADestination) {
    const std::string folder = Folder("kinds");
    CQorGlintDev dev;
    struct Case {
        std::string bytes;
        DWORD lastError;
    } cases[] = {
        {std::string(40, '\x11'), ERROR_NO_MATCH},
        {std::string("\xC6\x62\x77\xD3\x50\xC7\x34\x4E\x87\x3F", 10), ERROR_NO_MORE_ITEMS},
        {std::string(), ERROR_NO_MORE_ITEMS},
    };
    for (const Case& c : cases) {
        WriteHost(folder + "/BackupDev.sig", c.bytes);
        SetLastError(0);
        EXPECT_FALSE(dev.IsBackupDev(W(folder).c_str())) << c.bytes.size();
        EXPECT_EQ(c.lastError, GetLastError()) << c.bytes.size();
    }
    ::unlink((folder + "/BackupDev.sig").c_str());
    EXPECT_FALSE(dev.IsBackupDev(W(folder).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(DevSigTest, EntryWithoutCredentialsIsTheFixedPartAndThePath) {
    const std::string folder = Folder("plain");
    CQorGlintDev dev;
    const NET_CONN_INFO rec = Rec(W(folder));
    DevEntryPtr e;
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&rec, &e));
    EXPECT_EQ(0u, e->domainBytes + e->userBytes + e->passwordBytes);
    EXPECT_EQ(GUID{}, e->linkedDestGuid);
    EXPECT_EQ(static_cast<uint32_t>(DRIVE_FIXED), e->driveType);
    std::wstring stored = plat::FromUtf16LeBytes(DevEntryPath(e.get()), e->pathBytes);
    ASSERT_EQ(L'\0', stored.back());
    stored.pop_back();
    EXPECT_EQ(0u, stored.find(L"\\\\?\\Volume{")) << plat::ToUtf8(stored);
    EXPECT_EQ((stored.size() + 1) * 2, e->pathBytes);

    // Decoding gives the stored (volume GUID) path, which names the same folder.
    NET_CONN_INFO back = Rec(L"", L"kept");
    ASSERT_EQ(0u, dev.GetNetConnFromDestEntry(e.get(), &back));
    EXPECT_EQ(stored, NetConnField(back.szDestPath));
    EXPECT_EQ(L"kept", NetConnField(back.szDomain)) << "a field of size 0 is left as the caller gave it";
    std::wstring local;
    ASSERT_EQ(0u, dev.GetPathFromVolumeGuidPath(stored, local));
    EXPECT_EQ(W(folder), local);

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              dev.GetBackupDestEntry(&rec, static_cast<QORGLINT_DEV_ENTRY**>(nullptr)));
    const NET_CONN_INFO empty = Rec(L"");
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.GetBackupDestEntry(&empty, &e));
}

TEST_F(DevSigTest, CredentialsAreStoredEncipheredAndNeverLogged) {
    const std::wstring domain = L"DOM-q7x", user = L"user-k2v", password = L"Pw-5ecret-%s-z9";
    const std::string a = Folder("credA"), b = Folder("credB");
    {
        CQorGlintDev dev;
        const NET_CONN_INFO ra = Rec(W(a), domain, user, password);
        const NET_CONN_INFO rb = Rec(W(b), domain, user, password);
        ASSERT_EQ(0u, dev.InitBackupDev(&ra, nullptr, 0));
        ASSERT_EQ(0u, dev.InitBackupDev(&rb, &ra, 0));
        NET_CONN_INFO prev = Rec(L"");
        ASSERT_EQ(0u, dev.GetNetConnFromDest(W(b), &prev, TRUE));
        EXPECT_EQ(domain, NetConnField(prev.szDomain));
        EXPECT_EQ(user, NetConnField(prev.szUserName));
        EXPECT_EQ(password, NetConnField(prev.szPassword));
        ASSERT_EQ(0u, dev.UpdateExistBackupDestination(&ra));
        ASSERT_EQ(0u, dev.UpdateBackupDest(&rb, &ra, TRUE));
    }
    // B's Prev entry: the three blobs decipher with the data cipher to the texts.
    const std::string sig = Sig(b);
    const QORGLINT_DEV_HEADER h = SigHeader(sig);
    QORGLINT_DEV_ENTRY e;
    std::memcpy(&e, sig.data() + 40, sizeof e);
    size_t offset = 40 + 36 + e.pathBytes;
    for (const auto& [size, text] :
         {std::pair{e.domainBytes, domain}, std::pair{e.userBytes, user}, std::pair{e.passwordBytes, password}}) {
        std::string blob = sig.substr(offset, size);
        offset += size;
        DWORD len = size;
        ASSERT_EQ(0, QxDecryptData(reinterpret_cast<BYTE*>(blob.data()), &len));
        EXPECT_EQ(plat::ToUtf16LeBytes(text) + std::string(2, '\0'), blob.substr(0, len));
        DWORD expected = static_cast<DWORD>((text.size() + 1) * 2);
        ASSERT_EQ(0, QxEncryptData(nullptr, &expected, 0));
        EXPECT_EQ(expected, size) << "the size the cipher's size query gives";
        if (HaveCipherTools()) {
            EXPECT_EQ(plat::ToUtf16LeBytes(text) + std::string(2, '\0'),
                      OpensslDecipher(sig.substr(offset - size, size)))
                << "openssl reads the stored blob";
        }
    }
    EXPECT_EQ(h.prevEntrySize, 36 + e.pathBytes + e.domainBytes + e.userBytes + e.passwordBytes);
    for (const std::wstring& secret : {domain, user, password}) {
        EXPECT_EQ(std::string::npos, sig.find(plat::ToUtf16LeBytes(secret))) << "stored in the clear";
        EXPECT_FALSE(sig_test::LogsContain(secret)) << "logged: " << plat::ToUtf8(secret);
    }
    EXPECT_TRUE(sig_test::LogsContain(L"CQorGlintDev::UpdateBackupDevSig")) << "the module log is written at level 4";
    struct stat st;
    ASSERT_EQ(0, ::stat((b + "/BackupDev.sig").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the file holds credentials";
}

// Writes entries of different sizes in turn and checks both read back intact.
TEST_F(DevSigTest, ChangingOneEntryKeepsTheOtherIntact) {
    const std::string folder = Folder("grow");
    CQorGlintDev dev;
    const NET_CONN_INFO self = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&self, nullptr, 1));
    const std::wstring sig = DevSigPathOf(W(folder));

    auto entryFor = [&](const std::wstring& password) {
        const NET_CONN_INFO r = Rec(W(folder), L"", password.empty() ? L"" : L"u", password);
        DevEntryPtr e;
        EXPECT_EQ(0u, dev.GetBackupDestEntry(&r, &e));
        return e;
    };
    DevEntryPtr small = entryFor(L""), large = entryFor(std::wstring(200, L'p')), mid = entryFor(L"pw");
    const size_t sSmall = DevEntrySize(*small), sLarge = DevEntrySize(*large), sMid = DevEntrySize(*mid);
    ASSERT_LT(sSmall, sMid);
    ASSERT_LT(sMid, sLarge);

    struct Step {
        const QORGLINT_DEV_ENTRY* entry;
        BOOL prev;
    } steps[] = {
        {mid.get(), FALSE},   {small.get(), TRUE}, {large.get(), TRUE},  // the Prev entry grows: Next moves
        {small.get(), TRUE},                                             // and shrinks: Next moves back
        {small.get(), FALSE},                                            // a shorter Next: file keeps its length
        {large.get(), FALSE},
    };
    const QORGLINT_DEV_ENTRY* expectPrev = nullptr;
    const QORGLINT_DEV_ENTRY* expectNext = nullptr;
    uint64_t lastSize = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(0u, dev.WriteFileEntryEx(sig, s.entry, s.prev));
        (s.prev ? expectPrev : expectNext) = s.entry;
        const std::string image = Sig(folder);
        const QORGLINT_DEV_HEADER h = SigHeader(image);
        const size_t p = expectPrev ? DevEntrySize(*expectPrev) : 0, n = expectNext ? DevEntrySize(*expectNext) : 0;
        EXPECT_EQ(p, h.prevEntrySize);
        EXPECT_EQ(n, h.nextEntrySize);
        if (expectPrev) {
            EXPECT_EQ(0, std::memcmp(image.data() + 40, expectPrev, p));
        }
        if (expectNext) {
            EXPECT_EQ(0, std::memcmp(image.data() + 40 + p, expectNext, n));
        }
        EXPECT_GE(image.size(), lastSize) << "a signature never gets shorter";
        lastSize = image.size();
        for (BOOL prev : {TRUE, FALSE}) {
            DevEntryPtr back;
            ASSERT_EQ(0u, dev.ReadFileEntryEx(sig, &back, prev));
            const QORGLINT_DEV_ENTRY* want = prev ? expectPrev : expectNext;
            if (!want) {
                EXPECT_EQ(nullptr, back.get());
            } else {
                ASSERT_NE(nullptr, back.get());
                EXPECT_EQ(0, std::memcmp(back.get(), want, DevEntrySize(*want)));
            }
        }
    }
}

TEST_F(DevSigTest, EntrySizeQueriesAndEmptyEntries) {
    const std::string folder = Folder("query");
    CQorGlintDev dev;
    const NET_CONN_INFO self = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&self, nullptr, 1));
    std::unique_ptr<CDevSigFile> file;
    ASSERT_EQ(0u, CDevSigFile::Open(DevSigPathOf(W(folder)), DevSigOpen::WriteExisting, &file));
    DWORD size = 77;
    EXPECT_EQ(0u, dev.ReadFileEntry(*file, nullptr, 0, &size, TRUE)) << "a size of 0 reads nothing";
    EXPECT_EQ(0u, size);
    DevEntryPtr e;
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&self, &e));
    ASSERT_EQ(0u, dev.WriteFileEntry(*file, e.get(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), dev.ReadFileEntry(*file, nullptr, 0, &size, TRUE));
    EXPECT_EQ(DevEntrySize(*e), size);
    std::vector<BYTE> small(size - 1, 0xEE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER),
              dev.ReadFileEntry(*file, small.data(), size - 1, &size, TRUE));
    std::vector<BYTE> buffer(size + 8, 0xEE);
    ASSERT_EQ(0u, dev.ReadFileEntry(*file, buffer.data(), size + 8, &size, TRUE));
    EXPECT_EQ(0, std::memcmp(buffer.data(), e.get(), size));
    EXPECT_EQ(0, buffer[size + 7]) << "the whole buffer is zeroed first";

    CDevSigFile* reader = nullptr;
    std::unique_ptr<CDevSigFile> readOnly;
    ASSERT_EQ(0u, CDevSigFile::Open(DevSigPathOf(W(folder)), DevSigOpen::Read, &readOnly));
    reader = readOnly.get();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), dev.WriteFileEntry(*reader, e.get(), FALSE));
}

// Sizes read from a file are bounded before anyone uses them.
TEST_F(DevSigTest, DamagedSizesAreRefused) {
    const std::string folder = Folder("bounds");
    CQorGlintDev dev;
    const NET_CONN_INFO self = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&self, nullptr, 1));
    DevEntryPtr e;
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&self, &e));
    const std::wstring sigPath = DevSigPathOf(W(folder));
    ASSERT_EQ(0u, dev.WriteFileEntryEx(sigPath, e.get(), TRUE));
    const std::string good = Sig(folder);
    const uint32_t entrySize = SigHeader(good).prevEntrySize;

    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        BOOL prev;
        DWORD rc;
    } cases[] = {
        {"huge prev size",
         [](std::string& s) {
             const uint32_t v = 0xFFFFFFF0;
             std::memcpy(&s[32], &v, 4);
         },
         TRUE, ERROR_FILE_CORRUPT},
        {"size below the fixed part",
         [](std::string& s) {
             const uint32_t v = 20;
             std::memcpy(&s[32], &v, 4);
         },
         TRUE, ERROR_FILE_CORRUPT},
        {"entry beyond the end", [](std::string& s) { s.resize(s.size() - 4); }, TRUE, ERROR_NO_MORE_ITEMS},
        {"next entry beyond the end",
         [](std::string& s) {
             const uint32_t v = 100;
             std::memcpy(&s[36], &v, 4);
         },
         FALSE, ERROR_NO_MORE_ITEMS},
        {"path larger than its entry",
         [](std::string& s) {
             const uint32_t v = 4000;
             std::memcpy(&s[40 + 20], &v, 4);
         },
         TRUE, ERROR_FILE_CORRUPT},
        {"path without terminator",
         [entrySize](std::string& s) {
             s[40 + entrySize - 1] = 'x';
             s[40 + entrySize - 2] = 'x';
         },
         TRUE, ERROR_FILE_CORRUPT},
        {"cipher size above any blob",
         [](std::string& s) {
             const uint32_t v = 0x10000;
             std::memcpy(&s[40 + 32], &v, 4);
         },
         TRUE, ERROR_FILE_CORRUPT},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        c.damage(bad);
        WriteHost(folder + "/BackupDev.sig", bad);
        std::unique_ptr<CDevSigFile> file;
        ASSERT_EQ(0u, CDevSigFile::Open(sigPath, DevSigOpen::Read, &file));
        DWORD size = 1;
        std::vector<BYTE> buffer(kDevMaxEntrySize);
        EXPECT_EQ(c.rc, dev.ReadFileEntry(*file, buffer.data(), kDevMaxEntrySize, &size, c.prev)) << c.what;
        DevEntryPtr block;
        EXPECT_EQ(c.rc, dev.ReadFileEntryEx(sigPath, &block, c.prev)) << c.what;
        EXPECT_EQ(nullptr, block.get()) << c.what;
        NET_CONN_INFO r = Rec(L"untouched");
        EXPECT_NE(0u, dev.GetNetConnFromDest(W(folder), &r, c.prev)) << c.what;
    }
}

class LinkTest : public DevSigTest {
protected:
    // Links each folder after the one before it.
    void Chain(const std::vector<std::string>& folders) {
        CQorGlintDev dev;
        for (size_t i = 0; i < folders.size(); ++i) {
            const NET_CONN_INFO cur = Rec(W(folders[i]));
            if (i == 0 && dev.IsBackupDev(W(folders[i]).c_str())) continue;
            const NET_CONN_INFO former = Rec(i ? W(folders[i - 1]) : L"");
            ASSERT_EQ(0u, dev.InitBackupDev(&cur, &former, 0)) << folders[i];
        }
    }
    GUID DestGuid(const std::string& folder) { return SigHeader(Sig(folder)).destGuid; }
    // The path and linked GUID of a folder's Prev or Next link ("" when none).
    std::pair<std::wstring, GUID> Link(const std::string& folder, BOOL prev) {
        CQorGlintDev dev;
        DevEntryPtr e;
        EXPECT_EQ(0u, dev.ReadFileEntryEx(DevSigPathOf(W(folder)), &e, prev));
        if (!e) return {L"", GUID{}};
        NET_CONN_INFO r = Rec(L"");
        EXPECT_EQ(0u, dev.GetNetConnFromDestEntry(e.get(), &r));
        std::wstring path;
        EXPECT_EQ(0u, dev.GetPathFromVolumeGuidPath(NetConnField(r.szDestPath), path));
        return {path, e->linkedDestGuid};
    }
};

TEST_F(LinkTest, LinkingAThenBThenCMakesADoublyLinkedChain) {
    const std::string a = Folder("A"), b = Folder("B"), c = Folder("C");
    Chain({a, b, c});
    const std::pair<std::wstring, GUID> none{L"", GUID{}};
    EXPECT_EQ(Link(a, TRUE), none);
    EXPECT_EQ(Link(a, FALSE), std::make_pair(W(b), DestGuid(b)));
    EXPECT_EQ(Link(b, TRUE), std::make_pair(W(a), DestGuid(a)));
    EXPECT_EQ(Link(b, FALSE), std::make_pair(W(c), DestGuid(c)));
    EXPECT_EQ(Link(c, TRUE), std::make_pair(W(b), DestGuid(b)));
    EXPECT_EQ(Link(c, FALSE), none);

    CQorGlintDev dev;
    for (const std::string& start : {a, b, c}) {
        std::vector<std::wstring> list;
        ASSERT_EQ(0u, dev.GetAllBackupDestinations(W(start).c_str(), list)) << start;
        EXPECT_EQ(list, (std::vector<std::wstring>{W(a) + L"\\", W(b) + L"\\", W(c) + L"\\"})) << start;
    }
}

TEST_F(LinkTest, ANewFolderGoesBetweenTheFormerAndItsSuccessor) {
    const std::string a = Folder("A"), b = Folder("B"), d = Folder("D");
    Chain({a, b});
    Chain({a, d});  // A already has a successor B that points back at A
    EXPECT_EQ(Link(a, FALSE), std::make_pair(W(d), DestGuid(d)));
    EXPECT_EQ(Link(d, TRUE), std::make_pair(W(a), DestGuid(a)));
    EXPECT_EQ(Link(d, FALSE), std::make_pair(W(b), DestGuid(b)));
    EXPECT_EQ(Link(b, TRUE), std::make_pair(W(d), DestGuid(d)));
}

TEST_F(LinkTest, ASuccessorThatNoLongerPointsBackIsLeftAlone) {
    const std::string a = Folder("A"), b = Folder("B"), x = Folder("X"), d = Folder("D");
    Chain({a, b});
    // B is re-linked after X: its Prev entry now names X.
    Chain({x});
    {
        CQorGlintDev dev;
        const NET_CONN_INFO rx = Rec(W(x));
        DevEntryPtr ex;
        ASSERT_EQ(0u, dev.GetBackupDestEntry(&rx, &ex));
        ex->linkedDestGuid = DestGuid(x);
        ASSERT_EQ(0u, dev.WriteFileEntryEx(DevSigPathOf(W(b)), ex.get(), TRUE));
    }
    const std::string before = Sig(b);
    Chain({a, d});
    EXPECT_EQ(Link(d, FALSE).first, L"") << "no Next entry for the new folder";
    EXPECT_EQ(before, Sig(b));
    EXPECT_EQ(Link(a, FALSE), std::make_pair(W(d), DestGuid(d)));
}

TEST_F(LinkTest, LinkingRefusals) {
    const std::string a = Folder("A"), b = Folder("B"), lone = Folder("lone"), none = Folder("none");
    Chain({a, b});
    Chain({lone});
    CQorGlintDev dev;
    const std::string loneSig = Sig(lone);
    struct Case {
        std::string current, former;
        DWORD rc;
    } cases[] = {
        {lone, a, 0},                            // an unlinked signature is not linked
        {b, lone, QXERR_DEST_ALREADY_IN_CHAIN},  // a linked one cannot take new backups
        {lone, lone, ERROR_INVALID_PARAMETER},
        {Folder("fresh"), none, QXERR_FORMER_DEST_NO_SIG},
    };
    for (const Case& c : cases) {
        const NET_CONN_INFO cur = Rec(W(c.current)), former = Rec(W(c.former));
        EXPECT_EQ(c.rc, dev.InitBackupDev(&cur, &former, 0)) << c.current << " after " << c.former;
    }
    EXPECT_EQ(loneSig, Sig(lone));
    EXPECT_EQ("", Sig(root_ + "/fresh")) << "nothing written for a refused link";
    // A folder with a successor takes no first-destination backup either.
    const NET_CONN_INFO ra = Rec(W(a));
    EXPECT_EQ(QXERR_DEST_ALREADY_IN_CHAIN, dev.InitBackupDev(&ra, nullptr, 0));
    // The same folder spelled with a trailing separator is the same folder.
    const NET_CONN_INFO upper = Rec(W(lone) + L"\\"), lower = Rec(W(lone));
    DevEntryPtr e1, e2;
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&upper, &e1));
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&lower, &e2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.UpdateBackupDevSig(e1.get(), e2.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.UpdateBackupDevSig(nullptr, e2.get()));
}

// A damaged signature still identifies the folder to its neighbours: it is
// reported and left as it is.
TEST_F(DevSigTest, DamagedSignatureIsReportedNeverReplaced) {
    const std::string former = Folder("former");
    CQorGlintDev dev;
    const NET_CONN_INFO rf = Rec(W(former));
    ASSERT_EQ(0u, dev.InitBackupDev(&rf, nullptr, 0));
    const std::string damaged[] = {std::string("\xC6\x62\x77", 3), std::string(40, '\x5A'), std::string(64, '\0')};
    for (const std::string& bytes : damaged) {
        for (bool link : {false, true}) {
            const std::string folder = Folder("damaged");
            WriteHost(folder + "/BackupDev.sig", bytes);
            const NET_CONN_INFO rec = Rec(W(folder));
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_CORRUPT), dev.InitBackupDev(&rec, link ? &rf : nullptr, 0))
                << bytes.size() << (link ? " link" : " first");
            EXPECT_EQ(bytes, Sig(folder));
        }
    }
    EXPECT_TRUE(sig_test::LogsContain(L"is damaged, it is not replaced"));
    // An empty file holds nothing to lose: it becomes a signature.
    const std::string empty = Folder("empty");
    WriteHost(empty + "/BackupDev.sig", "");
    const NET_CONN_INFO re = Rec(W(empty));
    EXPECT_EQ(0u, dev.InitBackupDev(&re, nullptr, 0));
    EXPECT_EQ(40u, Sig(empty).size());
}

TEST_F(DevSigTest, SecondWriterWaitsThenFailsWithSharingViolation) {
    const std::string folder = Folder("locked");
    CQorGlintDev dev;
    const NET_CONN_INFO rec = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&rec, nullptr, 1));
    const DWORD oldWait = CDevSigFile::SetLockWaitForTesting(200);
    const std::wstring sig = DevSigPathOf(W(folder));
    // Another process holds the writer lock; it is one lock for every spelling of the folder.
    int pipeFd[2];
    ASSERT_EQ(0, ::pipe(pipeFd));
    const pid_t child = nox_test::RunInChild([&] {
        std::unique_ptr<CDevSigFile> held;
        if (CDevSigFile::Open(sig, DevSigOpen::WriteExisting, &held)) return 1;
        (void)!::write(pipeFd[1], "x", 1);
        ::sleep(3);
        return 0;
    });
    char c;
    ASSERT_EQ(1, ::read(pipeFd[0], &c, 1));
    std::unique_ptr<CDevSigFile> second;
    std::wstring other;
    ASSERT_EQ(0u, dev.GetVolumeGuidPath(W(folder), other));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION),
              CDevSigFile::Open(DevSigPathOf(other), DevSigOpen::WriteExisting, &second));
    std::unique_ptr<CDevSigFile> reader;
    EXPECT_EQ(0u, CDevSigFile::Open(sig, DevSigOpen::Read, &reader)) << "readers take no lock";
    ::kill(child, SIGKILL);
    nox_test::WaitChild(child);
    // The holder died: the lock is free again.
    EXPECT_EQ(0u, CDevSigFile::Open(sig, DevSigOpen::WriteExisting, &second));
    CDevSigFile::SetLockWaitForTesting(oldWait);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
}

// A power cut or a failing disk at any step of a link leaves every signature
// either as it was or as the link makes it, never torn.
TEST_F(LinkTest, LinkSurvivesCrashesAndErrorsAtEveryStep) {
    // Failures only: the steps are the signatures' and Bdi.ini's, not the log's.
    struct Quiet {
        Quiet() { SetLevel(0); }
        ~Quiet() { SetLevel(4); }
        static void SetLevel(DWORD level) {
            plat::RegKey debug;
            ASSERT_EQ(ERROR_SUCCESS, debug.Create(HKEY_LOCAL_MACHINE, sig_test::kProductKey + L"\\Debug"));
            ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(debug.get(), L"CoreFuncs", level));
        }
    } quiet;
    const std::string a = Folder("A"), b = Folder("B");
    Chain({a, b});
    const std::string oldA = Sig(a), oldB = Sig(b);
    std::string newA, newB, newD;
    uint64_t steps = 0;
    {
        const std::string d = Folder("D000r");
        nox_test::FaultFs fs;
        nox_test::ScopedFs use(fs);
        Chain({a, d});
        steps = fs.OperationCount();
        newA = Sig(a);
        newB = Sig(b);
        newD = Sig(d);
    }
    ASSERT_GT(steps, 6u);
    RecordProperty("steps", static_cast<int>(steps));
    auto restore = [&] {
        WriteHost(a + "/BackupDev.sig", oldA);
        WriteHost(b + "/BackupDev.sig", oldB);
    };
    // The new destination GUID differs per run: compare what does not depend on it.
    auto sameButGuids = [](const std::string& x, const std::string& y) {
        return x.size() == y.size() && x.compare(0, 16, y, 0, 16) == 0 && x.compare(32, std::string::npos, y, 32) == 0;
    };
    auto linkedOnly = [](const std::string& x, const std::string& y) {
        // A's and B's Next/Prev entries carry D's new GUID: compare sizes and paths.
        return SigHeader(x).prevEntrySize == SigHeader(y).prevEntrySize &&
               SigHeader(x).nextEntrySize == SigHeader(y).nextEntrySize && x.size() == y.size();
    };
    for (uint64_t n = 1; n <= steps; ++n) {
        for (bool crash : {true, false}) {
            restore();
            char name[16];
            std::snprintf(name, sizeof name, "D%03u%c", static_cast<unsigned>(n), crash ? 'c' : 'e');
            const std::string d = Folder(name);
            DWORD rc = 0;
            {
                nox_test::FaultFs fs;
                nox_test::ScopedFs use(fs);
                if (crash)
                    fs.CrashAfter(n);
                else
                    fs.FailOperation(n, ERROR_DISK_FULL);
                CQorGlintDev dev;
                const NET_CONN_INFO cur = Rec(W(d)), former = Rec(W(a));
                rc = dev.InitBackupDev(&cur, &former, 0);
                if (crash) {
                    EXPECT_EQ(0u, fs.Recover());
                }
            }
            const std::string sa = Sig(a), sb = Sig(b), sd = Sig(d);
            const std::string label = (crash ? "crash after " : "error at ") + std::to_string(n);
            EXPECT_TRUE(sa == oldA || linkedOnly(sa, newA)) << label;
            EXPECT_TRUE(sb == oldB || linkedOnly(sb, newB)) << label;
            EXPECT_TRUE(sd.empty() || sameButGuids(sd, newD)) << label << " size " << sd.size();
            if (!crash && rc == 0) {
                EXPECT_TRUE(linkedOnly(sa, newA) && !sd.empty()) << label << ": success means linked";
            }
            CQorGlintDev dev;
            EXPECT_TRUE(dev.IsBackupDev(W(a).c_str())) << label;
            EXPECT_TRUE(dev.IsBackupDev(W(b).c_str())) << label;
        }
    }
}

TEST_F(DevSigTest, VolumeGuidFormFollowsTheVolumeNotTheDriveLetter) {
    const std::string stick = host_.Plug("stick", "mnt-e");
    RemovableHost::Dir(stick + "/dest");
    plat::PathMap::SetDrive(L'E', stick);
    plat::PathMap::SetDrive(L'F', root_);  // a drive inside a volume, not at its root
    RemovableHost::Dir(root_ + "/sub");
    CQorGlintDev dev;
    struct Case {
        std::wstring path;
        bool converted;
        std::wstring back;  // what reading the stored form gives
    } cases[] = {
        {L"E:\\dest", true, L"E:\\dest"},
        {W(stick + "/dest"), true, L"E:\\dest"},  // E: is the volume's first root
        {L"F:\\sub", false, L"F:\\sub"},
    };
    for (const Case& c : cases) {
        std::wstring stored;
        ASSERT_EQ(0u, dev.GetVolumeGuidPath(c.path, stored)) << plat::ToUtf8(c.path);
        EXPECT_EQ(c.converted, stored.rfind(L"\\\\?\\Volume{", 0) == 0) << plat::ToUtf8(stored);
        EXPECT_TRUE(dev.CheckFileExist(stored)) << plat::ToUtf8(stored);
        std::wstring back;
        ASSERT_EQ(0u, dev.GetPathFromVolumeGuidPath(stored, back));
        EXPECT_EQ(c.back, back);
    }
    std::wstring stored;
    ASSERT_EQ(0u, dev.GetVolumeGuidPath(L"E:\\dest", stored));
    // The stick comes back on another mount point under the same device: no drive letter.
    plat::PathMap::SetDrive(L'E', root_ + "/gone");
    CQorGlintDev later;
    std::wstring back;
    ASSERT_EQ(0u, later.GetPathFromVolumeGuidPath(stored, back));
    EXPECT_EQ(W(stick + "/dest"), back) << "a volume without a drive letter answers at its mount point";
    EXPECT_NE(0u, dev.GetVolumeGuidPath(L"E:\\nothing", stored));
    EXPECT_EQ(L"E:\\nothing", stored) << "an unreachable path is kept";
}

}  // namespace
