// The direct restore program as CoreApi's folder browse starts it:
//   VmDirectRestoreCmd 0 <begin event> <finish event> <shared block> 1 <ready event>
// It opens the block and the events, signals ready, waits for the request and
// answers it, then signals finish and ends.
//
// The guest it browses is a host folder, the request's first parameter. A
// listing (operation 1) writes the names of the request's folder (a folder of
// "\", "/" or " " is the guest's root) to a result file in the program's
// current folder and leaves its full path in the block. Other operations get
// no result. The request's eighth parameter may ask for a faulty answer, for
// tests of the caller: "short-result" (a result file of 2 bytes),
// "result-at:<path>" (that path reported as the result file), "no-answer"
// (end without signalling finish).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Coding.h"
#include "CoreApiVmBrowse.h"
#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Process.h"
#include "Text.h"

namespace {

std::wstring ReadText(const uint8_t* block, size_t offset, size_t chars) {
    size_t n = 0;
    while (n < chars && plat::LoadLe<uint16_t>(block + offset + n * 2) != 0) ++n;
    return plat::FromUtf16LeBytes(block + offset, n * 2);
}

void WriteText(uint8_t* block, size_t offset, size_t chars, const std::wstring& text) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    const size_t n = std::min(bytes.size() / 2, chars - 1);
    std::memcpy(block + offset, bytes.data(), n * 2);
    std::memset(block + offset + n * 2, 0, (chars - n) * 2);
}

// The names of the guest folder, sorted, as the result file's list.
std::string ListingOf(const std::wstring& root, const std::wstring& folder) {
    std::wstring path = root;
    if (folder != L"\\" && folder != L"/" && folder != L" " && !folder.empty()) path = plat::JoinPath(root, folder);
    std::vector<plat::DirEntry> found;
    std::vector<std::wstring> names;
    if (plat::Fs().List(path, &found) == 0)
        for (const plat::DirEntry& e : found) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::wstring& n : names) list += plat::ToUtf16LeBytes(n) + std::string(2, '\0');
    list += std::string(2, '\0');
    std::string file(4, '\0');
    plat::StoreLe<uint32_t>(file.data(), static_cast<uint32_t>(list.size()));
    return file + list;
}

int Usage() {
    (void)std::fprintf(stderr, "usage: VmDirectRestoreCmd 0 BEGIN_EVENT FINISH_EVENT SHARED_BLOCK 1 READY_EVENT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return Usage();
    const std::wstring beginName = plat::FromUtf8(argv[2]), finishName = plat::FromUtf8(argv[3]),
                       blockName = plat::FromUtf8(argv[4]), readyName = plat::FromUtf8(argv[6]);
    std::unique_ptr<plat::FileMapping> mapping;
    plat::MappedView view;
    std::unique_ptr<plat::NamedEvent> begin, finish, ready;
    if (plat::FileMapping::Open(blockName, &mapping) != 0 || mapping->Map(0, vmdr::kBlockSize, &view) != 0 ||
        plat::NamedEvent::Open(beginName, &begin) != 0 || plat::NamedEvent::Open(finishName, &finish) != 0 ||
        plat::NamedEvent::Open(readyName, &ready) != 0) {
        (void)std::fprintf(stderr, "VmDirectRestoreCmd: cannot open the channel\n");
        return 1;
    }
    ready->Set();
    if (begin->Wait(120 * 1000) != WAIT_OBJECT_0) return 1;
    auto* block = static_cast<uint8_t*>(view.data());
    if (plat::LoadLe<uint32_t>(block + vmdr::kMarker) != vmdr::kRequestMarker) return 1;
    const std::wstring fault = ReadText(block, vmdr::kParam8, vmdr::kTextChars);
    if (fault == L"no-answer") return 3;
    if (plat::LoadLe<uint32_t>(block + vmdr::kOperation) == kVmBrowseList) {
        const std::wstring root = ReadText(block, vmdr::kParam1, vmdr::kTextChars);
        const std::wstring folder = ReadText(block, vmdr::kFolderPath, vmdr::kTextChars);
        std::error_code error;
        const std::wstring here = plat::FromUtf8(std::filesystem::current_path(error).string());
        const std::wstring result = plat::JoinPath(here, plat::Format(L"browse-%u.lst", GetCurrentProcessId()));
        const std::string bytes = fault == L"short-result" ? std::string(2, '\0') : ListingOf(root, folder);
        if (plat::WriteFileAtomic(result, bytes) != 0) return 1;
        std::wstring reported = result;
        if (fault.rfind(L"result-at:", 0) == 0) reported = fault.substr(10);
        WriteText(block, vmdr::kResultPath, vmdr::kResultPathChars, reported);
    }
    finish->Set();
    return 0;
}
