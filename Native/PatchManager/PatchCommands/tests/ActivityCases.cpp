#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "LanguageIds.h"
#include "Mailslots.h"
#include "Module.h"
#include "PatchActivity.h"
#include "ThreadLocale.h"
#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;
using patch_test::Wide;

const wchar_t* const kWebSlots[] = {
    L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05",
    L"\\\\.\\mailslot\\20482485-DB6B-47ea-AC75-26E27FBE86CD",
    L"\\\\.\\mailslot\\F37C6563-B5BD-46cb-8CC9-D33B242159FE",
    L"\\\\.\\mailslot\\EA1BA720-1143-4704-BFBF-79A4F4F0A6F4",
};

struct Record {
    int slot = -1;
    unsigned level = 0;
    size_t length = 0;
    bool terminated = false;
    std::string text;
};

// A reader written apart from the library: Python on the mailslots' sockets.
class OutsideReader {
public:
    OutsideReader(const std::vector<int>& slots, int count) {
        if (::access("/usr/bin/python3", X_OK) != 0) return;
        const std::string folder = nox_test::MakeTempFolder("reader");
        out_ = folder + "/records";
        const std::string ready = folder + "/ready";
        std::vector<std::string> args = {
            "/usr/bin/python3",
            std::string(NOX_SOURCE_DIR) + "/Native/PatchManager/PatchCommands/tests/activity_reader.py",
            out_,
            ready,
            std::to_string(count),
            "10"};
        for (int slot : slots) {
            std::string host;
            EXPECT_EQ(0u, plat::MailslotHostPath(kWebSlots[slot], &host));
            args.push_back(host);
        }
        pid_ = nox_test::RunInChild([args] {
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            return 127;
        });
        for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = ::access(ready.c_str(), F_OK) == 0;
        slots_ = slots;
    }
    bool Ready() const { return ready_; }
    std::vector<Record> Finish() {
        EXPECT_EQ(0, nox_test::WaitChild(pid_));
        std::vector<Record> records;
        std::istringstream in(nox_test::ReadHostFile(out_));
        std::string hex;
        Record r;
        int terminated = 0;
        while (in >> r.slot >> r.level >> r.length >> terminated) {
            r.terminated = terminated != 0;
            std::getline(in, hex);
            r.text.clear();
            for (size_t i = 1; i + 1 < hex.size(); i += 2)
                r.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            r.slot = slots_[static_cast<size_t>(r.slot)];
            records.push_back(r);
        }
        return records;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::vector<int> slots_;
};

// The message texts, installed in the product home and loaded as the host does.
class WithMessageTexts : public UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        SetMachineLanguage(L"0409");
        const std::string bin = patch_test::HomeHost(L"BIN");
        ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(bin)));
        const std::string link = bin + "/libMessageTexts.ENU.so";
        if (::access(link.c_str(), F_OK) != 0) {
            ASSERT_EQ(0, ::symlink((nox_test::ProgramFolder() + "/libMessageTexts.ENU.so").c_str(), link.c_str()));
        }
        wchar_t path[MAX_PATH];
        LoadMessageTextsDll(path);
        ASSERT_EQ(0u, library_.Load(path)) << plat::ToUtf8(path);
        ghMessageTextsdll = library_.Handle();
    }
    void TearDown() override {
        ghMessageTextsdll = nullptr;
        UpdateCore::TearDown();
    }
    static void SetMachineLanguage(const wchar_t* hex) {
        patch_test::SetRegistryText(L"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", L"Default", hex);
    }
    plat::Library library_;
};

bool HavePython() { return ::access("/usr/bin/python3", X_OK) == 0; }

TEST_F(WithMessageTexts, RecordsReachTheFourMailslotsInOrder) {
    if (!HavePython()) GTEST_SKIP() << "the outside reader needs /usr/bin/python3";
    OutsideReader reader({0, 1, 2, 3}, 16);
    ASSERT_TRUE(reader.Ready());
    EXPECT_EQ(0u, WriteVantorKROActivityLog(3, L""));
    EXPECT_EQ(0u, WriteVantorKROActivityLog(4, std::wstring(2045, L'a')));
    EXPECT_EQ(2u, WriteVantorKROActivityLog(4, std::wstring(2046, L'a'))) << "over 4096 bytes: nothing sent";
    WriteActivityLog(4, 518, L"Upd\u00e4tes");
    WriteActivityLog(3, 538, 42);
    const auto records = reader.Finish();
    ASSERT_EQ(16u, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i % 4), records[i].slot) << i;
        EXPECT_TRUE(records[i].terminated) << i;
    }
    EXPECT_EQ(6u, records[0].length);
    EXPECT_EQ(3u, records[0].level);
    EXPECT_EQ("", records[0].text);
    EXPECT_EQ(4096u, records[4].length);
    EXPECT_EQ(std::string(2045, 'a'), records[4].text);
    EXPECT_EQ(4u, records[8].level);
    EXPECT_EQ("The configured updates path Upd\xC3\xA4tes is not a valid folder.", records[8].text);
    EXPECT_EQ("Update 42 is already installed.", records[12].text);
}

TEST_F(WithMessageTexts, OneReaderOfFourGetsItsRecordAndTheOthersCostALineEach) {
    if (!HavePython()) GTEST_SKIP() << "the outside reader needs /usr/bin/python3";
    WriteSettings("[DEBUG]\nDebugLevel=4\n");
    OutsideReader reader({1}, 1);
    ASSERT_TRUE(reader.Ready());
    EXPECT_EQ(0u, WriteVantorKROActivityLog(2, L"only the second"));
    const auto records = reader.Finish();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(1, records[0].slot);
    EXPECT_EQ("only the second", records[0].text);
    const std::string log = LogText();
    size_t lines = 0;
    for (size_t at = log.find("Fail to call CreateFile for sending message through mail slot, 2");
         at != std::string::npos; at = log.find("Fail to call CreateFile", at + 1))
        ++lines;
    EXPECT_EQ(3u, lines);
    EXPECT_EQ(3u, WriteNoxKROActivityLog(2, L"agent")) << "nobody reads the agent's mailslot";
    // An id without text still sends a record, with an empty text.
    std::wstring text = L"kept";
    va_list none{};
    EXPECT_EQ(3u, GetVantorMessage(9999, none, text));
    EXPECT_EQ(L"kept", text);
}

TEST_F(WithMessageTexts, LibraryNamesAndCodesFollowTheSystemLanguage) {
    struct Case {
        const wchar_t* language;
        const wchar_t* messageTexts;
        const wchar_t* updateTexts;
        const wchar_t* osCode;
    };
    const Case cases[] = {
        {L"0409", L"libMessageTexts.enu.so", L"libUpdateTexts.ENU.so", L"USA"},
        {L"040A", L"libMessageTexts.enu.so", L"libUpdateTexts.ENU.so", L"SPA"},
        {L"0C0A", L"libMessageTexts.spa.so", L"libUpdateTexts.SPA.so", L"SPA"},
        {L"0419", L"libMessageTexts.run.so", L"libUpdateTexts.RUS.so", L"USA"},
        {L"0804", L"libMessageTexts.chs.so", L"libUpdateTexts.CHS.so", L"CHS"},
        {L"0C04", L"libMessageTexts.enu.so", L"libUpdateTexts.ENU.so", L"CHT"},
    };
    for (const Case& c : cases) {
        SetMachineLanguage(c.language);
        std::wstring name;
        EXPECT_EQ(1, GetResourceModuleName(name));
        EXPECT_EQ(c.messageTexts, name) << c.language;
        wchar_t path[MAX_PATH];
        LoadMessageTextsDll(path);
        EXPECT_EQ(std::wstring(patch_test::kHome) + L"BIN\\" + c.messageTexts, path);
        LoadUpdateTextsDll(path);
        EXPECT_EQ(std::wstring(patch_test::kHome) + L"Update Manager\\QorApp\\" + c.updateTexts, path);
        std::wstring code;
        GetLocalOSLangID(code);
        EXPECT_EQ(c.osCode, code) << c.language;
    }
    SetMachineLanguage(L"0409");
    wchar_t code[4];
    GetProductLangFromID(1033, code);
    EXPECT_STREQ(L"USA", code);
    GetProductLangFromID(2052, code);
    EXPECT_STREQ(L"CHS", code);
    // The product language from Codepage, in the key of the mode.
    const std::wstring root = patch_test::kRootKey;
    patch_test::SetRegistryText(root + L"\\Update Manager", L"Codepage", L"1036");
    patch_test::SetRegistryText(root + L"\\NoxPatch\\Update Manager", L"Codepage", L"1041");
    EXPECT_EQ(1036, GetProductLangID());
    SetManagedByVantor(1);
    EXPECT_EQ(1041, GetProductLangID());
    SetManagedByVantor(0);
    std::wstring country = L"unchanged";
    GetISOABBRCountryCode(country);
    EXPECT_EQ(L"FR", country);
    std::wstring locale;
    GetProductLanguageWithANSICodePage(locale);
    EXPECT_EQ(plat::FromUtf8(plat::LocaleNameOfLanguage(1036)), locale);
    patch_test::SetRegistryText(root + L"\\Update Manager", L"Codepage", nullptr);
    EXPECT_EQ(0, GetProductLangID());
}

TEST_F(WithMessageTexts, UpdateTextsAndApplicationNames) {
    wchar_t path[MAX_PATH];
    LoadUpdateTextsDll(path);
    std::wcsncpy(gszUpdateTextsdll, path, MAX_PATH - 1);
    wchar_t out[MAX_PATH];
    EXPECT_EQ(0, GetVantorMessageFromUpdateTexts(out, 101, L"Logs\\Updates.Log")) << "not loaded yet";
    const std::string folder = patch_test::HomeHost(L"Update Manager\\QorApp");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Wide(folder)));
    const std::string link = folder + "/libUpdateTexts.ENU.so";
    if (::access(link.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, ::symlink((nox_test::ProgramFolder() + "/libUpdateTexts.ENU.so").c_str(), link.c_str()));
    }
    plat::Library texts;
    ASSERT_EQ(0u, texts.Load(path));
    ASSERT_EQ(1, GetVantorMessageFromUpdateTexts(out, 101, L"Logs\\Updates.Log"));
    EXPECT_STREQ(L"The update manager met an unexpected error. See Logs\\Updates.Log for details.", out);
    std::wcscpy(gszCurrentProduct, L"ProductX");
    EXPECT_EQ(0, GetVantorAppNameFromMap(out)) << "no entry for the product";
    gvantorAppsMap.emplace(L"ProductX", 107);
    gvantorAppsMap.emplace(L"ProductY", 99999);
    ASSERT_EQ(1, GetVantorAppNameFromMap(out));
    EXPECT_STREQ(L"Nox Backup", out);
    std::wcscpy(gszCurrentProduct, L"ProductY");
    EXPECT_EQ(0, GetVantorAppNameFromMap(out));
    gszUpdateTextsdll[0] = L'\0';
}

}  // namespace
