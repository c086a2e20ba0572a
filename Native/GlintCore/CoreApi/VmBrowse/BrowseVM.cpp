#include "VmBrowse/BrowseVM.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "Coding.h"
#include "CoreApiMain.h"
#include "CoreApiMount.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "KernelObjects.h"
#include "LogLevels.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Text.h"

namespace coreapi {

namespace {

constexpr DWORD kResultUnusable = 0x80070057u;  // E_INVALIDARG: a missing, short or misplaced result file
constexpr DWORD kProgramEnded = 1067;           // ERROR_PROCESS_ABORTED: the program ended without answering
constexpr uint32_t kMaxResultBytes = 64u << 20;

void WriteText(uint8_t* block, size_t offset, size_t chars, const std::wstring& text) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    const size_t n = std::min(bytes.size() / 2, chars - 1);
    std::memcpy(block + offset, bytes.data(), n * 2);
    std::memset(block + offset + n * 2, 0, (chars - n) * 2);
}

// Waits for the event while the program runs: WAIT_OBJECT_0, WAIT_TIMEOUT,
// or kProgramEnded once the program is gone without signalling.
DWORD WaitForProgram(plat::NamedEvent& event, plat::ProcessWatch* program, DWORD timeoutMs) {
    constexpr DWORD kSlice = 200;
    for (DWORD waited = 0;; waited += kSlice) {
        const DWORD rc = event.Wait(kSlice);
        if (rc == WAIT_OBJECT_0) return rc;
        if (rc != WAIT_TIMEOUT) return rc == WAIT_FAILED ? ERROR_INVALID_HANDLE : rc;
        if (program && program->Wait(0) == WAIT_OBJECT_0) return event.Wait(0) == WAIT_OBJECT_0 ? 0 : kProgramEnded;
        if (waited >= timeoutMs) return ERROR_TIMEOUT;
    }
}

// Removes the work folder with whatever the program left in it.
void RemoveWorkFolder(const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) == 0)
        for (const plat::DirEntry& e : entries)
            if (!e.info.IsDirectory()) (void)DeleteFileW(plat::JoinPath(folder, e.name));
    (void)RemoveDirectoryW(folder);
}

}  // namespace

void WriteVmBrowseRequest(uint8_t* block, const VM_BROWSE_REQUEST& r) {
    using namespace vmdr;
    plat::StoreLe<uint32_t>(block + kMarker, kRequestMarker);
    plat::StoreLe<uint32_t>(block + kOperation, r.operation);
    plat::StoreLe<uint32_t>(block + kParamNumber, r.paramNumber);
    WriteText(block, kFolderPath, kTextChars, r.folderPath);
    if (r.operation == kVmBrowseItem) {
        std::wstring item = r.folderPath;
        if (item.empty() || item.back() != L'\\') item += L'\\';
        WriteText(block, kItemPath, kTextChars, item + r.itemName);
    }
    WriteText(block, kParam1, kTextChars, r.param1);
    WriteText(block, kParam2, kTextChars, r.param2);
    WriteText(block, kParam3, kTextChars, r.param3);
    WriteText(block, kParam4, kTextChars, r.param4);
    WriteText(block, kParam5, kTextChars, r.param5);
    WriteText(block, kParam6, kTextChars, r.param6);
    WriteText(block, kParam7, kParam7Chars, r.param7);
    WriteText(block, kParam8, kTextChars, r.param8);
}

std::wstring ReadBlockText(const uint8_t* block, size_t offset, size_t chars) {
    size_t n = 0;
    while (n < chars && plat::LoadLe<uint16_t>(block + offset + n * 2) != 0) ++n;
    return plat::FromUtf16LeBytes(block + offset, n * 2);
}

DWORD ReadVmBrowseResult(const std::wstring& workFolder, const std::wstring& reported, const std::wstring& folderPath,
                         std::vector<FILE_LIST_ENTRY>& entries) {
    // Only a file right inside the program's own work folder is read.
    std::string hostFolder, hostFile;
    if (reported.empty() || plat::MapPathLexical(workFolder, &hostFolder) != 0 ||
        plat::MapPathLexical(reported, &hostFile) != 0)
        return kResultUnusable;
    const size_t slash = hostFile.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : hostFile.substr(slash + 1);
    if (slash == std::string::npos || hostFile.substr(0, slash) != hostFolder || name.empty() || name == "." ||
        name == "..")
        return kResultUnusable;
    const std::wstring path = plat::FromUtf8(hostFile);

    std::unique_ptr<plat::IFile> file;
    if (const DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file))
        return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? kResultUnusable : rc;
    DWORD rc = 0;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    uint8_t count[4] = {};
    if ((rc = file->GetSize(&size)) == 0) {
        if (size < 4) {
            rc = kResultUnusable;
        } else if ((rc = plat::ReadExact(*file, 0, count, 4)) == 0) {
            const uint32_t n = plat::LoadLe<uint32_t>(count);
            if (n > size - 4) {
                rc = kResultUnusable;
            } else if (n > kMaxResultBytes) {
                rc = ERROR_OUTOFMEMORY;
            } else {
                try {
                    bytes.resize(n);
                } catch (const std::bad_alloc&) {
                    rc = ERROR_OUTOFMEMORY;
                }
                if (rc == 0 && n) rc = plat::ReadExact(*file, 4, bytes.data(), n);
            }
        }
    }
    file.reset();
    (void)DeleteFileW(path);
    if (rc != 0) return rc;
    for (size_t at = 0; at + 1 < bytes.size();) {
        size_t end = at;
        while (end + 1 < bytes.size() && plat::LoadLe<uint16_t>(bytes.data() + end) != 0) end += 2;
        if (end == at) break;  // the empty name ends the list
        FILE_LIST_ENTRY e;
        e.strName = plat::FromUtf16LeBytes(bytes.data() + at, end - at);
        e.strPath = folderPath;
        entries.push_back(std::move(e));
        at = end + 2;
    }
    return 0;
}

DWORD CBrowseVM::BrowseVMFolder(std::vector<FILE_LIST_ENTRY>& entries, const VM_BROWSE_REQUEST& request) {
    auto name = [](const wchar_t* pattern) {
        GUID guid{};
        NewGuid(guid);
        return plat::Format(pattern, GuidToBracedUpper(guid).c_str());
    };
    // The program works in a fresh folder of the engine's own; the objects
    // are the owner's only, like every named object here.
    wchar_t temp[1024] = {};
    DWORD rc = QxGetNoxBinTmpDir(temp, 1024);
    if (rc != 0) return rc;
    const std::wstring workFolder = plat::JoinPath(temp, name(L"VMDR_%s"));
    if ((rc = plat::CreateDirectoryTree(workFolder)) != 0) return rc;

    const std::wstring blockName = name(L"Global\\VMDR_SHARE_MEM_%s");
    std::unique_ptr<plat::FileMapping> mapping;
    plat::MappedView view;
    std::unique_ptr<plat::NamedEvent> begin, finish, ready;
    const std::wstring beginName = name(L"Global\\VMDR_BEGIN_EVENT_%s");
    const std::wstring finishName = name(L"Global\\VMDR_FINISH_EVENT_%s");
    const std::wstring readyName = name(L"Global\\VMDR_FINISH_EVENT_%s");
    rc = plat::FileMapping::Create(blockName, vmdr::kBlockSize, &mapping);
    if (rc == 0) rc = mapping->Map(0, vmdr::kBlockSize, &view);
    if (rc == 0) rc = plat::NamedEvent::Create(beginName, false, false, &begin);
    if (rc == 0) rc = plat::NamedEvent::Create(finishName, false, false, &finish);
    if (rc == 0) rc = plat::NamedEvent::Create(readyName, false, false, &ready);

    DWORD pid = 0;
    if (rc == 0) {
        plat::ProcessStart start;
        start.program = ModuleFolder() + L"/VmDirectRestoreCmd";
        start.args = {L"0", beginName, finishName, blockName, L"1", readyName};
        start.currentFolder = workFolder;
        rc = plat::StartProcess(start, &pid);
        if (rc != 0)
            ApiLog().Log(kLogError, rc, L"%s: Cannot start[%s]", L"CBrowseVM::BrowseVMFolder", start.program.c_str());
    }
    std::unique_ptr<plat::ProcessWatch> program;
    if (rc == 0) (void)plat::ProcessWatch::Open(pid, &program);
    if (rc == 0 && (rc = WaitForProgram(*ready, program.get(), kVmdrReadyWaitMs)) == WAIT_OBJECT_0) rc = 0;
    auto* block = static_cast<uint8_t*>(view.data());
    if (rc == 0) {
        WriteVmBrowseRequest(block, request);
        begin->Set();
        if ((rc = WaitForProgram(*finish, program.get(), kVmdrFinishWaitMs)) == WAIT_OBJECT_0) rc = 0;
    }
    if (rc == 0 && plat::LoadLe<uint32_t>(block + vmdr::kOperation) == kVmBrowseList) {
        const std::wstring folder = ReadBlockText(block, vmdr::kFolderPath, vmdr::kTextChars);
        const std::wstring reported = ReadBlockText(block, vmdr::kResultPath, vmdr::kResultPathChars);
        rc = ReadVmBrowseResult(workFolder, reported, folder, entries);
    }
    view = plat::MappedView();
    mapping.reset();
    begin.reset();
    finish.reset();
    ready.reset();
    program.reset();
    RemoveWorkFolder(workFolder);
    // The program ends by itself; it is reaped without holding the caller.
    if (pid)
        std::thread([pid] {
            DWORD code = 0;
            (void)plat::WaitProcess(pid, &code);
        }).detach();
    return rc;
}

}  // namespace coreapi

extern "C" DWORD CreateIBrowseVMHierarchy(IBrowseVMHierarchy** out) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = new (std::nothrow) coreapi::CBrowseVM;
        return *out ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    });
}
