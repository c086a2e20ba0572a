// The Exchange writer callback: log and checkpoint pairing through the
// database utility's stand-in, and the compound result file, read back by
// ourselves and by python3-olefile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "CoreApiMain.h"
#include "Files.h"
#include "ProcessStart.h"
#include "StructuredStorage.h"
#include "TestSupport.h"
#include "Text.h"
#include "Writers/WriterCallBack.h"

namespace {

using coreapi::CWriterCallBack;
using coreapi::FileElement;
using coreapi::LogInfo;
using plat::stg::Storage;
using plat::stg::Stream;

class FakeWriter : public coreapi::IWriterDescription {
public:
    const wchar_t* WriterName() override { return name; }
    const wchar_t* WriterId() override { return id; }
    const wchar_t* InstanceName() override { return instanceName; }
    const wchar_t* InstanceId() override { return instanceId; }
    const wchar_t* WriterMetadata() override { return metadata; }
    void GetFileElements(std::vector<FileElement>& out) override { out.insert(out.end(), files.begin(), files.end()); }

    const wchar_t* name = L"Microsoft Exchange Writer";
    const wchar_t* id = L"{76FE1AC4-15F7-4BCD-987E-8E1ACB462FB7}";
    const wchar_t* instanceName = L"Exchange Information Store";
    const wchar_t* instanceId = L"{0d9ae3d1-1d34-4dd2-b5c9-6e7a04a2e4c1}";
    const wchar_t* metadata = L"<WRITER_METADATA><IDENTIFICATION/></WRITER_METADATA>";
    std::vector<FileElement> files;
};

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A checkpoint file of the utility's stand-in.
void WriteCheckpoint(const std::string& path, unsigned generation) {
    nox_test::WriteHostFile(path, "signature=chk\ngeneration=" + std::to_string(generation) + "\nsector=8\nbyte=16\n");
}

// Runs a python3-olefile script on a file; skips when the module is missing.
bool HaveOlefile() {
    plat::ProcessStart start;
    start.program = L"/usr/bin/python3";
    start.args = {L"-c", L"import olefile"};
    std::string out;
    DWORD code = 1;
    return plat::RunCapturingOutput(start, &out, &code) == 0 && code == 0;
}

std::string RunOlefile(const std::string& script, const std::string& file) {
    plat::ProcessStart start;
    start.program = L"/usr/bin/python3";
    start.args = {L"-c", W(script), W(file)};
    std::string out;
    DWORD code = 1;
    EXPECT_EQ(0u, plat::RunCapturingOutput(start, &out, &code));
    EXPECT_EQ(0u, code) << out;
    return out;
}

class WriterCallBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = nox_test::MakeTempFolder("wcb");
        ::mkdir((dir + "/logs").c_str(), 0700);
        ::mkdir((dir + "/other").c_str(), 0700);
        WriteCheckpoint(dir + "/logs/e00.CHK", 0x3A);
        WriteCheckpoint(dir + "/other/e01.chk", 7);
        writer.files = {
            {L"%db%\\logs", W(dir + "/logs\\\\\\"), L"E00*.LOG", false},
            {L"%db%\\logs", W(dir + "/LOGS\\\\\\"), L"e00.CHK", false},
            {L"%db%\\other", W(dir + "/other"), L"e01.chk", false},  // its logs lie elsewhere: no pair
            {L"%db%\\edb", W(dir + "/edb"), L"priv1.edb", true},
        };
    }

    std::string dir;
    FakeWriter writer;
};

TEST_F(WriterCallBackTest, LogsPairWithTheCheckpointOfTheirFolderAndCarryItsGeneration) {
    CWriterCallBack cb;
    cb.resultPath = W(dir + "/ExchangeLogInfos.stg");
    ASSERT_EQ(S_OK, cb.OnWriter(&writer));
    EXPECT_EQ(writer.files, cb.m_FileElenmentVec);
    ASSERT_EQ(1u, cb.m_LogInfos.size());
    EXPECT_EQ(0x3Au, cb.m_LogInfos[0].m_LogSeqNumber);
    EXPECT_EQ(W(dir + "/logs\\E00*.LOG"), cb.m_LogInfos[0].m_strLogsPath);
    EXPECT_EQ(W(dir + "/LOGS\\e00.CHK"), cb.m_LogInfos[0].m_strchkPath);

    // Loaded back, every field is equal.
    std::unique_ptr<Storage> root;
    ASSERT_EQ(S_OK, Storage::OpenFile(cb.resultPath, &root));
    CWriterCallBack back;
    ASSERT_EQ(S_OK, back.LoadFromStorage(root.get()));
    EXPECT_EQ(cb.m_WriterName, back.m_WriterName);
    EXPECT_EQ(L"{76FE1AC4-15F7-4BCD-987E-8E1ACB462FB7}", back.m_WriterID);
    EXPECT_EQ(cb.m_InstanceName, back.m_InstanceName);
    EXPECT_EQ(cb.m_InstanceID, back.m_InstanceID);
    EXPECT_EQ(cb.m_WriterMetadata, back.m_WriterMetadata);
    EXPECT_EQ(cb.m_FileElenmentVec, back.m_FileElenmentVec);
    EXPECT_EQ(cb.m_LogInfos, back.m_LogInfos);
}

TEST_F(WriterCallBackTest, OtherWritersOnlyLeaveTheirIdAndWriteNoFile) {
    CWriterCallBack cb;
    cb.resultPath = W(dir + "/none.stg");
    writer.id = L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}";
    ASSERT_EQ(S_OK, cb.OnWriter(&writer));
    EXPECT_EQ(L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", cb.m_WriterID);
    EXPECT_TRUE(cb.m_WriterName.empty());
    EXPECT_TRUE(cb.m_FileElenmentVec.empty());
    EXPECT_TRUE(cb.m_LogInfos.empty());
    EXPECT_NE(0, ::access((dir + "/none.stg").c_str(), F_OK));
}

TEST_F(WriterCallBackTest, AMissingUtilityOrCheckpointGivesNoLogInfo) {
    CWriterCallBack cb;
    cb.utilityPath = W(dir + "/no-such-utility");
    cb.m_FileElenmentVec = writer.files;
    cb.CollectLogInfos();
    EXPECT_TRUE(cb.m_LogInfos.empty());

    CWriterCallBack cb2;
    ::unlink((dir + "/logs/e00.CHK").c_str());
    cb2.m_FileElenmentVec = writer.files;
    cb2.CollectLogInfos();
    EXPECT_TRUE(cb2.m_LogInfos.empty());
}

TEST_F(WriterCallBackTest, TheResultFileIsACompoundFileThatOlefileReads) {
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed (apt install python3-olefile)";
    CWriterCallBack cb;
    cb.resultPath = W(dir + "/ExchangeLogInfos.stg");
    writer.instanceName = L"";  // an empty string is stored with its terminator alone
    ASSERT_EQ(S_OK, cb.OnWriter(&writer));
    const std::string listing = RunOlefile(
        "import sys, olefile\n"
        "f = olefile.OleFileIO(sys.argv[1])\n"
        "for e in sorted('/'.join(p) for p in f.listdir(streams=True, storages=True)):\n"
        "    print(e, f.get_type(e), f.openstream(e).read().hex() if f.get_type(e) == olefile.STGTY_STREAM else '')\n",
        dir + "/ExchangeLogInfos.stg");
    auto hexOf = [](const std::string& bytes) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char c : bytes) h += {d[c >> 4], d[c & 15]};
        return h;
    };
    auto stringValue = [&](const std::wstring& text) {
        const std::string utf16 = plat::ToUtf16LeBytes(text) + std::string(2, '\0');
        std::string head(6, '\0');
        plat::StoreLe<uint16_t>(head.data(), 8);
        plat::StoreLe<uint32_t>(head.data() + 2, static_cast<uint32_t>(utf16.size()));
        return hexOf(head + utf16);
    };
    const std::string kStream = " 2 ", kStorage = " 1 ";
    for (const auto& [element, value] : std::vector<std::pair<std::string, std::string>>{
             {"m_WriterName", stringValue(writer.name)},
             {"m_WriterID", stringValue(writer.id)},
             {"m_InstanceName", "0800020000000000"},
             {"m_InstanceID", stringValue(writer.instanceId)},
             {"m_WriterMetadata", stringValue(writer.metadata)},
             {"m_FileElenmentVec/ITEM_COUNT", "130004000000"},
             {"m_FileElenmentVec/ITEM[3]/m_bIsRecursive", "030001000000"},
             {"m_FileElenmentVec/ITEM[0]/m_bIsRecursive", "030000000000"},
             {"m_FileElenmentVec/ITEM[2]/m_wsFileDesc", stringValue(L"e01.chk")},
             {"m_LogInfos/ITEM_COUNT", "130001000000"},
             {"m_LogInfos/ITEM[0]/m_LogSeqNumber", "14003a00000000000000"},
             {"m_LogInfos/ITEM[0]/m_strchkPath", stringValue(W(dir + "/LOGS\\e00.CHK"))}})
        EXPECT_NE(std::string::npos, listing.find(element + kStream + value + "\n")) << element << "\n" << listing;
    EXPECT_NE(std::string::npos, listing.find("m_LogInfos/ITEM[0]" + kStorage));
    EXPECT_NE(std::string::npos, listing.find("m_FileElenmentVec" + kStorage));
}

// ---- Loading files of other makes ------------------------------------------------------------------

// Writes a compound file with the streams given as (path, bytes); storages on
// the way are made as needed.
void WriteStorageFile(const std::wstring& path, const std::vector<std::pair<std::wstring, std::string>>& streams) {
    std::unique_ptr<Storage> root;
    ASSERT_EQ(S_OK, Storage::CreateFile(path, &root));
    {
        // Streams are grouped by their storage path, in order.
        std::vector<std::unique_ptr<Storage>> open;
        std::vector<std::wstring> openNames;
        for (const auto& [name, bytes] : streams) {
            std::vector<std::wstring> parts;
            for (size_t at = 0;;) {
                const size_t slash = name.find(L'/', at);
                parts.push_back(name.substr(at, slash - at));
                if (slash == std::wstring::npos) break;
                at = slash + 1;
            }
            size_t common = 0;
            while (common < openNames.size() && common + 1 < parts.size() && openNames[common] == parts[common])
                ++common;
            while (open.size() > common) {
                open.pop_back();
                openNames.pop_back();
            }
            for (size_t i = common; i + 1 < parts.size(); ++i) {
                std::unique_ptr<Storage> child;
                Storage* parent = open.empty() ? root.get() : open.back().get();
                ASSERT_EQ(S_OK, parent->CreateStorage(parts[i], &child));
                open.push_back(std::move(child));
                openNames.push_back(parts[i]);
            }
            std::unique_ptr<Stream> stream;
            Storage* parent = open.empty() ? root.get() : open.back().get();
            ASSERT_EQ(S_OK, parent->CreateStream(parts.back(), &stream));
            ASSERT_EQ(S_OK, stream->Write(bytes.data(), bytes.size()));
        }
        while (!open.empty()) open.pop_back();
    }
    ASSERT_EQ(S_OK, root->Commit());
}

std::string Str(const std::wstring& text, int byteCount = -1) {
    const std::string utf16 = plat::ToUtf16LeBytes(text) + std::string(2, '\0');
    std::string head(6, '\0');
    plat::StoreLe<uint16_t>(head.data(), 8);
    plat::StoreLe<uint32_t>(head.data() + 2,
                            byteCount < 0 ? static_cast<uint32_t>(utf16.size()) : static_cast<uint32_t>(byteCount));
    return head + utf16;
}
std::string U4(uint32_t v) {
    std::string b(6, '\0');
    plat::StoreLe<uint16_t>(b.data(), 19);
    plat::StoreLe<uint32_t>(b.data() + 2, v);
    return b;
}
std::string I4(int32_t v) {
    std::string b(6, '\0');
    plat::StoreLe<uint16_t>(b.data(), 3);
    plat::StoreLe<int32_t>(b.data() + 2, v);
    return b;
}

std::vector<std::pair<std::wstring, std::string>> FileListStreams(uint32_t count, uint32_t items) {
    std::vector<std::pair<std::wstring, std::string>> s{{L"m_FileElenmentVec/ITEM_COUNT", U4(count)}};
    for (uint32_t i = 0; i < items; ++i) {
        const std::wstring item = L"m_FileElenmentVec/ITEM[" + std::to_wstring(i) + L"]/";
        s.push_back({item + L"m_wsFilePath", Str(L"p")});
        s.push_back({item + L"m_wsExpandedPath", Str(L"C:\\p")});
        s.push_back({item + L"m_wsFileDesc", Str(L"*.log")});
        s.push_back({item + L"m_bIsRecursive", I4(0x10000)});  // low 16 bits zero: not recursive
    }
    return s;
}

struct LoadCase {
    const char* what;
    std::vector<std::pair<std::wstring, std::string>> streams;
    HRESULT expected;
    const wchar_t* writerName;  // after the load
    size_t files;
};

TEST(WriterCallBackLoad, StoragesOfOtherMakesLoadAsFarAsTheyHoldTogether) {
    const std::string dir = nox_test::MakeTempFolder("wcb-load");
    auto with = [](std::vector<std::pair<std::wstring, std::string>> a,
                   const std::vector<std::pair<std::wstring, std::string>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::pair<std::wstring, std::string>> logs{{L"m_LogInfos/ITEM_COUNT", U4(0)}};
    const std::vector<std::pair<std::wstring, std::string>> name{{L"m_WriterName", Str(L"Writer")}};
    const LoadCase cases[] = {
        {"no log list", with(name, FileListStreams(1, 1)), STG_E_FILENOTFOUND, L"Writer", 1},
        {"no writer name: no identity, both lists", with(FileListStreams(2, 2), logs), S_OK, L"", 2},
        {"null string", with({{L"m_WriterName", Str(L"", 0).substr(0, 6)}}, with(FileListStreams(0, 0), logs)), S_OK,
         L"", 0},
        {"count far beyond the items", with(name, with(FileListStreams(0x7FFFFFFF, 1), logs)), STG_E_FILENOTFOUND,
         L"Writer", 1},
        {"string without its terminator",
         with(name, with({{L"m_FileElenmentVec/ITEM_COUNT", U4(1)},
                          {L"m_FileElenmentVec/ITEM[0]/m_wsFilePath", Str(L"p").substr(0, 8) + std::string("q\0", 2)}},
                         logs)),
         STG_E_DOCFILECORRUPT, L"Writer", 1},
        {"string longer than its stream",
         with(name, with({{L"m_FileElenmentVec/ITEM_COUNT", U4(1)},
                          {L"m_FileElenmentVec/ITEM[0]/m_wsFilePath", Str(L"p", 0x1000)}},
                         logs)),
         STG_E_READFAULT, L"Writer", 1},
        {"string over the limit",
         with(name, with({{L"m_FileElenmentVec/ITEM_COUNT", U4(1)},
                          {L"m_FileElenmentVec/ITEM[0]/m_wsFilePath", Str(L"p", 0x100002)}},
                         logs)),
         STG_E_DOCFILECORRUPT, L"Writer", 1},
        {"count of another type", with(name, with({{L"m_FileElenmentVec/ITEM_COUNT", I4(1)}}, logs)),
         static_cast<HRESULT>(0x80020005u), L"Writer", 0},
    };
    int n = 0;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = W(dir + "/case" + std::to_string(n++) + ".stg");
        WriteStorageFile(path, c.streams);
        std::unique_ptr<Storage> root;
        ASSERT_EQ(S_OK, Storage::OpenFile(path, &root));
        CWriterCallBack cb;
        EXPECT_EQ(c.expected, cb.LoadFromStorage(root.get()));
        EXPECT_EQ(c.writerName, cb.m_WriterName);
        EXPECT_EQ(c.files, cb.m_FileElenmentVec.size());
    }
    std::unique_ptr<Storage> root;
    EXPECT_EQ(STG_E_FILENOTFOUND, Storage::OpenFile(W(dir + "/missing.stg"), &root));
    nox_test::WriteHostFile(dir + "/text.stg", "not a compound file");
    EXPECT_EQ(STG_E_DOCFILECORRUPT, Storage::OpenFile(W(dir + "/text.stg"), &root));
}

TEST(WriterCallBackOutput, TheLastCheckpointLineWithANumberGivesTheGeneration) {
    struct Case {
        const char* output;
        bool found;
        uint64_t generation;
    } cases[] = {
        {"      Checkpoint: (0x3A,8,16)\n", true, 58},
        {"Checkpoint: (3a,8,16)", true, 58},
        {"\t Checkpoint: (0x1,1,1)\r\nCheckpoint: (0x2,1,1)\r\n", true, 2},
        {"Checkpoint: (0x5,1,1)\nCheckpoint: (zz,1,1)\n", true, 5},
        {"LastFullBackupCheckpoint: (0x9,1,1)\n", false, 0},
        {"Checkpoint: (0x3A)\n", false, 0},
        {"Checkpoint: (", false, 0},
        {"Checkpoint: (0x7FFFFFFFFFFFFFFFFF,1,1)\n", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        uint64_t generation = 0;
        EXPECT_EQ(c.found, coreapi::ParseCheckpointGeneration(c.output, &generation));
        EXPECT_EQ(c.generation, generation);
    }
}

}  // namespace
