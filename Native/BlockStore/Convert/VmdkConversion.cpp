// Nox2VmdkConversion: one disk of a session into the VMDK disk of a standby
// machine, with a reader, a writer and a watchdog thread (WIP: needs the
// block iterators of the Readers folder).
#include "Convert/VmdkConversion.h"

#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>

#include "BlockIo/EncryptPro.h"
#include "Coding.h"
#include "Convert/ConversionLog.h"
#include "Convert/ConversionStatus.h"
#include "Convert/VhdReaderThread.h"
#include "Convert/VmdkStreamLib.h"
#include "Convert/VmdkWriterThread.h"
#include "CoreFuncsKeyStore.h"
#include "Helpers/StorePaths.h"
#include "Readers/ReaderIterators.h"
#include "RecoveryCore.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kWaitAllMs = 777600000;
constexpr DWORD kWriterGraceMs = 1000;
constexpr DWORD kCancelWriterMs = 360000;

// Up to three threads of a job; the entry waits for the first to end.
class JobThreads {
public:
    ~JobThreads() { JoinAll(); }
    void Start(int index, std::function<void()> fn) {
        threads_[index] = std::thread([this, index, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> hold(lock_);
            ended_[index] = true;
            if (first_ < 0) first_ = index;
            cv_.notify_all();
        });
    }
    // The index of the first thread to end, or -1 after timeoutMs.
    int WaitFirst(DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return first_ >= 0; });
        return first_;
    }
    bool WaitEnd(int index, DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return ended_[index]; });
    }
    bool Started(int index) const { return threads_[index].joinable(); }
    void Join(int index) {
        if (threads_[index].joinable()) threads_[index].join();
    }
    void JoinAll() {
        for (int i = 0; i < 3; ++i) Join(i);
    }

private:
    std::thread threads_[3];
    bool ended_[3] = {false, false, false};
    int first_ = -1;
    std::mutex lock_;
    std::condition_variable cv_;
};

// The stop flag of a reader iterator as the writer sees it.
struct IteratorFlag final : conv::IStopFlag {
    explicit IteratorFlag(replicationInterface* r) : reader(r) {}
    void setStopFlag() override { reader->setStopFlag(); }
    bool isStopFlagSet() override { return reader->isStopFlagSet(); }
    replicationInterface* reader;
};

std::string Narrow(const std::wstring& text, size_t capacity) {
    std::string s = plat::ToUtf8(text);
    if (s.size() > capacity - 1) s.resize(capacity - 1);
    return s;
}

void CopyWide(wchar_t (&to)[260], const std::wstring& from) {
    const size_t n = std::min<size_t>(from.size(), 259);
    std::wmemcpy(to, from.c_str(), n);
    to[n] = L'\0';
}

bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    return text.size() >= n && plat::EqualsNoCase(text.substr(0, n), prefix);
}

}  // namespace

DWORD Nox2VmdkConversion(const std::wstring& vhdFileName, const std::wstring& vmMoref, const std::wstring& hostName,
                         const std::wstring& userName, const std::wstring& password, const std::wstring& diskUrl,
                         int32_t vddkport, int32_t diskType, const std::wstring& snapshotId, const std::wstring& jobId,
                         const std::wstring& vmUniqueId, uint32_t vmdkBlockSize, plat::FileMapping* hSharedMemory) {
    try {
        ConversionLog& log = ConversionLog::Instance();
        SetReplicationLogSink([](ReplicationLogLevel level, const std::wstring& line) {
            ConversionLog& l = ConversionLog::Instance();
            switch (level) {
            case ReplicationLogLevel::Error: l.Error(L"%s", line.c_str()); break;
            case ReplicationLogLevel::Warn: l.Warn(L"%s", line.c_str()); break;
            case ReplicationLogLevel::Info: l.Info(L"%s", line.c_str()); break;
            case ReplicationLogLevel::Debug: l.Debug(L"%s", line.c_str()); break;
            }
        });
        // 1. Narrow copies and the progress record.
        const std::string nMoref = Narrow(vmMoref, 260), nHost = Narrow(hostName, 260), nUser = Narrow(userName, 260),
                          nPassword = Narrow(password, 260), nSnapshot = Narrow(snapshotId, 260),
                          nUrl = Narrow(diskUrl, 1024);
        ConversionProgress progress;
        std::memcpy(progress.diskUrl, nUrl.data(), nUrl.size());
        auto readerJob = std::make_unique<VhdReaderJob>();
        auto writerJob = std::make_unique<VmdkWriterJob>();
        CopyWide(readerJob->vmMoref, vmMoref);
        writerJob->vmdkBlockSize = vmdkBlockSize;
        // 2, 3. The log file of this disk.
        std::wstring folder;
        if (GetInstallRoot(folder) == ERROR_SUCCESS) folder += L"Logs";
        CreateDirectoryTree(folder);
        std::wstring name = vhdFileName;
        const size_t last = name.find_last_of(L'\\');
        if (last != std::wstring::npos) {
            const size_t before = name.find_last_of(L'\\', last - 1);
            name = name.substr(before == std::wstring::npos ? 0 : before + 1);
            name[name.find_last_of(L'\\')] = L'_';
        }
        const size_t nox = name.find(L".Nox");
        if (nox != std::wstring::npos) name.replace(nox, 4, L"_Nox2VMDK");
        const std::wstring logPath = plat::Format(L"%s\\%s.log", folder.c_str(), name.c_str());
        log.Info(L"Nox2VmdkConversion::log File name is %s", logPath.c_str());
        (void)log.Open(logPath);
        log.Info(L"Nox2VmdkConversion::vhdFileName is %s, VM Moref is %S, ESX/VC hostname is %S, userName is %S, "
                 L"password is ***, diskUrl is %S, vddkport %d, diskType is %d, Snapshot id is %S, VMDK block size "
                 L"is %lu, Job ID is %s, VMUniqueID is %s",
                 vhdFileName.c_str(), nMoref.c_str(), nHost.c_str(), nUser.c_str(), nUrl.c_str(), vddkport, diskType,
                 nSnapshot.c_str(), vmdkBlockSize, jobId.c_str(), vmUniqueId.c_str());
        // 5. Backup information.
        const std::wstring sessionFolder = vhdFileName.substr(0, last == std::wstring::npos ? 0 : last + 1);
        const std::wstring infoPath = sessionFolder + L"BackupInfo.XML";
        log.Info(L"wsBackupInfoXMLPath is %s", infoPath.c_str());
        BackupInfoRecord info;
        if (const DWORD rc = ReadBackupInfoXml(infoPath.c_str(), &info)) {
            log.Error(L"Failed to read backupinfo.xml. (Path=[%s]), error code %ld", infoPath.c_str(), rc);
            setShrdMem(hSharedMemory, 0, 10001);
            return 5;
        }
        // 6. The session password.
        ENC_INFO enc{};
        const std::wstring& encType = info.BackupDetail.EncryptType;
        const bool encrypted = !encType.empty() && encType != L"0" && !info.BackupDetail.EncryptPasswordHash.empty();
        if (encrypted) {
            wchar_t pwd[32] = {};
            DWORD size = 24;
            if (const DWORD rc = QxGetSessPwdFromKeyMgmtDBEx(pwd, &size, info.BackupDetail.SessGuid.c_str())) {
                log.Error(L"QxGetSessPwdFromKeyMgmtDBEx failed for Guid %s, error code %ld",
                          info.BackupDetail.SessGuid.c_str(), rc);
                setShrdMem(hSharedMemory, 0, 10010);
                return 5;
            }
            const std::u16string units = plat::ToU16(pwd);
            for (size_t i = 0; i < units.size() && i < 23; ++i) enc.wszPassword[i] = units[i];
            const DWORD t = static_cast<DWORD>(std::wcstoul(encType.c_str(), nullptr, 10));
            enc.usEncType = static_cast<uint16_t>(t >> 16);
            enc.ucEncAlg = static_cast<uint8_t>(t & 0xFF);
            std::memset(pwd, 0, sizeof pwd);
        }
        // 7. The reader.
        const DWORD jobNumber = static_cast<DWORD>(std::wcstoul(jobId.c_str(), nullptr, 10));
        std::unique_ptr<CPVHDReaderIterator> native;
        std::unique_ptr<PUVHDReaderIterator> vhd;
        replicationInterface* reader = nullptr;
        if (diskType == 0 || encrypted) {
            native = std::make_unique<CPVHDReaderIterator>(vhdFileName, encrypted ? reinterpret_cast<BYTE*>(&enc) : nullptr,
                                                           jobNumber, vmUniqueId);
            readerJob->uncompressedSource = 0;
            if (!native->IsReady()) {
                const bool uncompressed = diskType == 1;
                log.Error(uncompressed ? L"Failed to open uncompressed encrypted Nox file: %s"
                          : encrypted  ? L"Failed to open compressed encrypted Nox file: %s"
                                       : L"Failed to open compressed Nox file: %s",
                          vhdFileName.c_str());
                setShrdMem(hSharedMemory, 0, uncompressed ? 10002 : encrypted ? 10003 : 10004);
                return 1;
            }
            reader = native.get();
        } else if (diskType == 1) {
            vhd = std::make_unique<PUVHDReaderIterator>(vhdFileName, jobNumber, vmUniqueId);
            readerJob->uncompressedSource = 1;
            if (!vhd->IsReady()) {
                log.Error(L"Failed to open uncompressed Nox file: %s", vhdFileName.c_str());
                setShrdMem(hSharedMemory, 0, 10002);
                return 1;
            }
            reader = vhd.get();
        } else {
            log.Error(L"Nox2VmdkConversion:: Invalid diskType : %d", diskType);
            setShrdMem(hSharedMemory, 0, 10025);
            return 1;
        }
        IteratorFlag flag(reader);
        // 8. Sizes.
        readerJob->reader = reader;
        CopyWide(readerJob->jobId, jobId);
        readerJob->progress = &progress;
        writerJob->reader = &flag;
        progress.totalValidSectors = reader->calcUsedDskSpace();
        const int64_t spb = reader->getSectorsPerBlock();
        log.Info(L"Nox2VmdkConversion::Number of sector per block is %ld", static_cast<DWORD>(spb));
        log.Info(L"Nox2VmdkConversion::Number of used sector in the disk is %ld",
                 static_cast<DWORD>(progress.totalValidSectors));
        if (spb <= 0 || progress.totalValidSectors == 0) {
            log.Error(L"Nox2VmdkConversion:: There is no used Sector for the given Nox file");
            return 0;
        }
        const uint32_t blockBytes = static_cast<uint32_t>(spb) * conv::kSectorBytes;
        // 9. The writer library.
        plat::Library library;
        VmdkStreamFunctions vmdk;
        std::string missing;
        const std::wstring libPath = VmdkStreamPath();
        if (const DWORD rc = LoadVmdkStream(libPath, &library, &vmdk, &missing)) {
            if (rc == ERROR_PROC_NOT_FOUND)
                log.Error(L"Nox2VmdkConversion::GetProcAddress %S failed in %s.", missing.c_str(), libPath.c_str());
            log.Error(L"Nox2VmdkConversion::LoadLibrary %s failed, rc=%d.", libPath.c_str(), rc);
            setShrdMem(hSharedMemory, 0, 10025);
            return 1;
        }
        log.Info(L"Nox2VmdkConversion::Successfully loaded %s", libPath.c_str());
        // 10. Initialise.
        uint64_t r = vmdk.init(&LogVmdkStreamMessage);
        if (r & 0xFFFF) {
            setShrdMem(hSharedMemory, r & 0xFFFF, 0);
            log.Error(L"Nox2VmdkConversion::Failed to Initialize VmdkStream.");
            log.Error(L"Nox2VmdkConversion::pfnRAVEVeLibInit failed Error: %s.", vmdk.ErrorText(r).c_str());
            log.Info(L"Nox2VmdkConversion::Freed %s library", libPath.c_str());
            return 1;
        }
        log.Info(L"Nox2VmdkConversion::RAVEVeLibInit call succeeded");
        // 11. Connect.
        void* connection = nullptr;
        const bool advanced = !nSnapshot.empty();
        log.Info(advanced ? L"Attempting to go through advanced transport Mode." : L"Attempting to go through NBD transport Mode.");
        r = vmdk.connect(nMoref.c_str(), nHost.c_str(), nUser.c_str(), nPassword.c_str(), vddkport,
                         advanced ? nSnapshot.c_str() : nullptr, 0, &connection);
        if (r & 0xFFFF) {
            setShrdMem(hSharedMemory, r & 0xFFFF, 0);
            log.Error(L"Nox2VmdkConversion::Failed to connect to ESX server.");
            log.Error(L"Nox2VmdkConversion::pfnConnectVMDK failed Error: %s.", vmdk.ErrorText(r).c_str());
            vmdk.exit(1);
            return 1;
        }
        auto cleanup = [&] {
            const uint64_t c = vmdk.cleanup(nMoref.c_str(), nHost.c_str(), nUser.c_str(), nPassword.c_str(), vddkport);
            if (c & 0xFFFF)
                log.Error(L"Nox2VmdkConversion::pfnRAVEVeCleanup failed with VDDK error message %s and error code %I64u",
                          vmdk.ErrorText(c).c_str(), c & 0xFFFF);
        };
        // 12. The target disk.
        uint64_t handle = kVmdkNoHandle;
        r = vmdk.open(connection, nUrl.c_str(), &handle);
        if (handle == kVmdkNoHandle || (r & 0xFFFF) == 13 || (r & 0xFFFF)) {
            setShrdMem(hSharedMemory, r & 0xFFFF, 0);
            log.Error(L"Nox2VmdkConversion::OpenVMDKFileA failed with VDDK error message %s and error code %I64u",
                      vmdk.ErrorText(r).c_str(), r & 0xFFFF);
            vmdk.disconnect(connection);
            cleanup();
            vmdk.exit(1);
            return advanced ? 13 : 1;
        }
        // 13. The transport.
        std::wstring transport;
        wchar_t* text = nullptr;
        vmdk.transport(handle, &text);
        if (text && *text) {
            transport = text;
            log.Info(L"Nox2VmdkConversion: Transport Used is: %s.", transport.c_str());
        }
        if (text) vmdk.freeText(text);
        if (advanced && StartsNoCase(transport, L"nbd")) {
            log.Info(L"Nox2VmdkConversion: Transport mismatch with VDDK, should fall back to NBD");
            vmdk.close(handle);
            vmdk.disconnect(connection);
            cleanup();
            vmdk.exit(1);
            return 13;
        }
        // 14. The ring.
        BlockRing ring;
        std::unique_ptr<plat::NamedMutex> mutex;
        bool ringOk = plat::NamedMutex::Create(L"", false, &mutex) == ERROR_SUCCESS;
        if (ringOk) ring.hMutex = std::move(mutex);
        ringOk = ringOk && CreateRingEvents(ring) && InitBuffers(ring, blockBytes, static_cast<uint32_t>(spb));
        std::unique_ptr<plat::NamedEvent> endWriter, endWatchdog;
        ringOk = ringOk && plat::NamedEvent::Create(L"", true, false, &endWriter) == ERROR_SUCCESS &&
                 plat::NamedEvent::Create(L"", true, false, &endWatchdog) == ERROR_SUCCESS;
        uint32_t noxCode = 0;
        bool cancelled = false;
        if (!ringOk) {
            FreeBuffers(ring);
            vmdk.close(handle);
            vmdk.disconnect(connection);
            cleanup();
            vmdk.exit(1);
            setShrdMem(hSharedMemory, 0, 10025);
            return 1;
        }
        log.Info(L"Nox2VmdkConversion::Successfully called IntializeBuffers");
        readerJob->ring = ring;
        readerJob->sourcePath = &vhdFileName;
        // 15. Threads.
        {
            JobThreads threads;
            threads.Start(0, [&] { VHDReaderThread(readerJob.get()); });
            log.Info(L"Nox2VmdkConversion::VHD Reader thread created successfully");
            writerJob->ring = ring;
            writerJob->vmdkHandle = handle;
            writerJob->progress = &progress;
            writerJob->advancedTransport = advanced ? 1 : 0;
            writerJob->vmdk = &vmdk;
            writerJob->endRequest = endWriter.get();
            Sleep(1000);
            threads.Start(1, [&] { VMDKWriterThread(writerJob.get()); });
            log.Info(L"Nox2VmdkConversion::VMDK Writer thread created successfully.");
            threads.Start(2, [&] { WatchdogThread(hSharedMemory, endWatchdog.get()); });
            log.Info(L"Nox2VmdkConversion::Watch dog thread created successfully.");
            // 16. Wait.
            auto endWriterNow = [&] {
                endWriter->Set();
                ring.hDataReady->Set();
                threads.Join(1);
                log.Info(L"Nox2VmdkConversion::VMDKWriter Thread terminated.");
            };
            const int first = threads.WaitFirst(kWaitAllMs);
            Sleep(first == 1 ? 0 : 0);
            if (first < 0) {
                log.Error(L"Nox2VmdkConversion::RW threads time out occured.");
                noxCode = 10025;
                log.Info(L"Nox2VmdkConversion::Entered CLEANUP routine");
                reader->setStopFlag();
                threads.Join(0);
                endWriterNow();
                endWatchdog->Set();
                threads.Join(2);
            } else if (first == 0) {
                log.Info(L"Nox2VmdkConversion::VHDReader thread exited.");
                reader->setStopFlag();
                if (threads.WaitEnd(1, kWriterGraceMs))
                    log.Info(L"Nox2VmdkConversion::VMDKWriter Thread exits gracefully.");
                endWriterNow();
                endWatchdog->Set();
                threads.Join(2);
                log.Info(L"Nox2VmdkConversion::VMDKWatchdog thread terminated.");
                threads.Join(0);
            } else if (first == 1) {
                log.Info(L"Nox2VmdkConversion::VMDK writer thread exited.");
                reader->setStopFlag();
                threads.Join(0);
                log.Info(L"Nox2VmdkConversion::VHDReader thread exited gracefully.");
                endWatchdog->Set();
                threads.Join(2);
                threads.Join(1);
            } else {
                log.Info(L"Nox2VmdkConversion::Cancelling the Job.");
                cancelled = true;
                reader->setStopFlag();
                threads.Join(0);
                if (threads.WaitEnd(1, kCancelWriterMs))
                    log.Info(L"Nox2VmdkConversion::VMDKWriter Thread exits gracefully.");
                else
                    log.Warn(L"Nox2VmdkConversion::WAIT_TIMEOUT for VMDKWriter Thread.");
                endWriterNow();
                threads.Join(2);
            }
        }
        // 17. Release.
        log.Info(L"Nox2VmdkConversion::Released R/W Thread Handles");
        native.reset();
        vhd.reset();
        log.Info(readerJob->uncompressedSource ? L"Nox2VmdkConversion::Released pointer object PUVRT"
                                               : L"Nox2VmdkConversion::Released pointer object PVRT");
        vmdk.close(handle);
        log.Info(L"Nox2VmdkConversion::Closed the VMDK Handle");
        vmdk.disconnect(connection);
        log.Info(L"Nox2VmdkConversion::Disconnected the VM Snapshot Handle");
        cleanup();
        vmdk.exit(1);
        FreeBuffers(ring);
        log.Info(L"Nox2VmdkConversion::FreeLibrary VmdkStream dll succeeded");
        if (noxCode == 0) noxCode = readerJob->noxErrorCode;
        const uint32_t vddkCode = writerJob->vddkErrorCode;
        log.Info(L"Nox2VmdkConversion::VHDReader thread return value is %u", noxCode);
        log.Info(L"Nox2VmdkConversion::VMDKWriter thread return value is %u", vddkCode);
        // 18. Outcome.
        if (vddkCode || noxCode) setShrdMem(hSharedMemory, vddkCode, noxCode);
        const bool hotadd = StartsNoCase(transport, L"hotadd");
        if (cancelled) {
            log.Info(L"Nox2VmdkConversion::Nox2VMDK Conversion cancelled");
            return 2;
        }
        if (vddkCode == 0 && noxCode == 0) {
            log.Info(hotadd ? L"Nox2VmdkConversion::Successfully completed the Nox2VMDK Conversion in hotadd mode"
                            : L"Nox2VmdkConversion::Successfully completed the Nox2VMDK Conversion");
            return hotadd ? 3 : 0;
        }
        if (vddkCode == 13) {
            log.Info(L"Nox2VmdkConversion::Nox2VMDK Conversion failed");
            return 13;
        }
        log.Info(hotadd ? L"Nox2VmdkConversion::Nox2VMDK Conversion failed in hotadd mode"
                        : L"Nox2VmdkConversion::Nox2VMDK Conversion failed");
        return hotadd ? 4 : 1;
    } catch (...) {
        setShrdMem(hSharedMemory, 0, 10025);
        return 1;
    }
}
