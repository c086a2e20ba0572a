// Archives a folder tree through the archive store onto a folder destination
// (file-share plug-in) and restores it, timing each pass:
//
//   ArchiveStoreBench --install DIR --dest DIR --tree DIR [--restore-to DIR] [--overlap 0|1] [--group 0|1]
//
// The installation folder must hold BIN/libShareConnector.so; the data root
// (NOX_DATA_ROOT) is the caller's. Each regular file of the tree becomes one
// archived file of one stream, BlockSize 4,096, compressed and encrypted (as
// the peer tool always encrypts). Prints {"archive_s": ..., "restore_s": ...}.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ArchiveStoreExports.h"
#include "Registry.h"
#include "RunTogether.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBlock = 4096;

std::wstring SourceOf(const fs::path& relative) {
    std::wstring s = L"C:\\bench";
    for (const auto& part : relative) s += L"\\" + plat::FromUtf8(part.string());
    return s;
}

bool ArchiveOne(IFileStoreApp* app, const std::wstring& source, const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    WriteInit init{};
    init.BlockSize = kBlock;
    if (!plat::ToU16Field(source, init.SourceFileAbsolutePath, 512)) return false;
    if (!app->CreateFileW(init)) return false;
    StandardInfo si{};
    si.m_ullCallerValue3 = size;
    app->InitStandardInfo(si);
    app->EndStandardInfo();
    FMBlockHeader h{};
    h.DataBlockSizeInBytes = size;
    h.BlockType = 0x80;
    std::memcpy(h.BlockName, u"$DATA", 10);
    if (!app->InitBlockWrite(h)) return false;
    ::StartBlockWrite start{};
    app->StartBlockWrite(start);
    uint32_t block = 0;
    bool ok = true;
    for (uint64_t done = 0; done < size && ok;) {
        BYTE* buffer = app->GetBuffer();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(1048576, size - done));
        in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(n));
        std::vector<DWORD> numbers((n + kBlock - 1) / kBlock);
        for (auto& b : numbers) b = block++;
        ok = app->WriteFile(buffer, static_cast<int64_t>(n), numbers.data(), static_cast<DWORD>(numbers.size()));
        delete[] buffer;
        done += n;
    }
    app->EndBlockWrite();
    ok = app->CloseFile() && ok;
    app->InitFileStore();
    return ok;
}

bool RestoreOne(const std::wstring& source, const std::string& host) {
    FileRestoreInit r{};
    plat::ToU16Field(source, r.SourceFileAbsolutePath, 512);
    r.Version = 1;
    IFileRestoreApp* app = InitFileRestore(&r);
    if (!app) return false;
    std::vector<RestoreBlockEntry*>* list = nullptr;
    app->GetBlockList(&list);
    // A target that cannot be made counts as a failed file (the call runs on
    // the restore's threads: an exception there would end the process).
    std::error_code notMade;
    fs::create_directories(fs::path(host).parent_path(), notMade);
    std::FILE* out = notMade ? nullptr : std::fopen(host.c_str(), "wb");
    bool ok = out != nullptr;
    for (RestoreBlockEntry* e : *list) {
        int bs = 0;
        if (app->restoreDataInit(e, &bs) != 0) {
            ok = false;
            break;
        }
        const uint64_t size = e->Header->DataBlockSizeInBytes;
        for (;;) {
            int first = 0, count = 0;
            BYTE* data = nullptr;
            int rc = app->getNextFileFragment(&first, &count, &data);
            if (rc == 1) break;
            if (rc != 0) {
                ok = false;
                break;
            }
            const uint64_t off = uint64_t(first) * bs;
            const uint64_t len = std::min<uint64_t>(uint64_t(count) * bs, size - off);
            if (out &&
                (std::fseek(out, static_cast<long>(off), SEEK_SET) != 0 || std::fwrite(data, 1, len, out) != len))
                ok = false;
        }
        app->restoreDataEnd();
        if (out && std::fseek(out, 0, SEEK_END) == 0 && static_cast<uint64_t>(std::ftell(out)) < size) {
            // A tail without data (none here: every block is written).
            ok = false;
        }
    }
    if (out) std::fclose(out);
    EndFileRestore(&app);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string install, dest, tree, restoreTo, overlap = "1", group = "1";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--install") install = v;
        if (k == "--dest") dest = v;
        if (k == "--tree") tree = v;
        if (k == "--restore-to") restoreTo = v;
        if (k == "--overlap") overlap = v;
        if (k == "--group") group = v;
    }
    if (install.empty() || dest.empty() || tree.empty()) {
        std::fprintf(stderr,
                     "usage: ArchiveStoreBench --install DIR --dest DIR --tree DIR [--restore-to DIR] [--overlap 0|1] "
                     "[--group 0|1]\n");
        return 2;
    }
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    plat::RegSetString(key, L"Path", plat::FromUtf8(install));
    RegCloseKey(key);

    std::wstring destPath = plat::FromUtf8(dest), password = L"bench-password";
    _QXARCHIVEDISKDESTINFO disk{destPath.data(), nullptr, nullptr};
    _QXARCHIVEJOBSCRIPT job{};
    job.usJobType = 8;
    job.pDiskDest = &disk;
    job.dwDestType = 4;
    job.usRestPoint = 3;
    job.dwCompressionLevel = 1;
    job.dwEncryptionEnabled = 1;
    job.pwszEncrptionPassword = password.data();
    InitQxARCHLog(L"ArchBench", 0);
    SetQxARCHLogParameters(4, 20000);
    uint32_t error = 0;
    if (!InitCloudSessionEx(&job, &error)) {
        std::fprintf(stderr, "session: %u\n", error);
        return 1;
    }
    std::vector<std::pair<std::wstring, fs::path>> files;
    for (auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file() && !e.is_symlink())
            files.emplace_back(SourceOf(fs::relative(e.path(), tree)), fs::relative(e.path(), tree));

    auto t0 = std::chrono::steady_clock::now();
    // As the archive process does: the pending upload list keeps each file's
    // slot until its metadata reached the destination.
    if (!InitAsyncMetdataUploadMgr(plat::FromUtf8(install).c_str())) {
        std::fprintf(stderr, "pending upload list\n");
        return 1;
    }
    IFileStoreApp* app = InitFileStore();
    app->OverlapUploads(overlap != "0" ? TRUE : FALSE);  // on, as the archive process has them
    app->GroupCommits(group != "0" ? TRUE : FALSE);      // likewise
    int failed = 0;
    for (auto& [source, rel] : files)
        if (!ArchiveOne(app, source, (fs::path(tree) / rel).string())) ++failed;
    if (!app->EndFileStore()) ++failed;
    EndFileStore(&app);
    DeInitAsyncMetdataUploadMgr();
    auto t1 = std::chrono::steady_clock::now();
    double restoreSeconds = 0;
    if (!restoreTo.empty()) {
        // As the archive process restores: a few files side by side.
        std::vector<char> restored(files.size(), 0);
        (void)plat::RunTogether(files.size(), [&](size_t i) -> DWORD {
            restored[i] = RestoreOne(files[i].first, (fs::path(restoreTo) / files[i].second).string()) ? 1 : 0;
            return 0;
        });
        for (char r : restored) failed += r ? 0 : 1;
        restoreSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    }
    CloseCloudSession();
    BLOCKSTORE_DeInitVTQ();
    DeInitQxARCHLog();
    std::printf("{\"archive_s\": %.3f, \"restore_s\": %.3f, \"files\": %zu, \"failed\": %d}\n",
                std::chrono::duration<double>(t1 - t0).count(), restoreSeconds, files.size(), failed);
    return failed == 0 ? 0 : 1;
}
