// The VMDK conversion entries: the whole session disk, the smart copy of a
// range of sessions, and the disk signature block. Each opens its reader and
// hands the rest to the shared job routine.
#include <cstring>
#include <functional>
#include <memory>

#include "BlockIo/EncryptPro.h"
#include "Config/StorageConfiguration.h"
#include "Convert/ConversionJob.h"
#include "Convert/ConversionLog.h"
#include "Convert/ConversionStatus.h"
#include "Convert/SmartCopy.h"
#include "Convert/VhdReaderThread.h"
#include "Convert/VmdkWriterThread.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsKeyStore.h"
#include "Log/LogStream.h"
#include "Readers/ReaderIterators.h"
#include "RecoveryCore.h"
#include "Text.h"
#include "VmdkConversionExports.h"
#include "VmdkStream.h"

namespace {

// The stop flag of a reader iterator as the writer sees it.
struct IteratorFlag final : conv::IStopFlag {
    explicit IteratorFlag(replicationInterface* r) : reader(r) {}
    void setStopFlag() override { reader->setStopFlag(); }
    bool isStopFlagSet() override { return reader->isStopFlagSet(); }
    replicationInterface* reader;
};

struct SmartCopyFlag final : conv::IStopFlag {
    explicit SmartCopyFlag(replicationInterface_SCPY* r) : reader(r) {}
    void setStopFlag() override { reader->setStopFlag(); }
    bool isStopFlagSet() override { return reader->isStopFlagSet(); }
    replicationInterface_SCPY* reader;
};

std::wstring FolderOf(const std::wstring& path) {
    const size_t last = path.find_last_of(L"\\/");
    return path.substr(0, last == std::wstring::npos ? 0 : last + 1);
}

// The session's backup information and, for an encrypted session, its
// password from the key store into enc. 0, or 5 after the report.
// hashOnly: the session counts as encrypted when its password hash is set.
// given: the caller's password (at most 23 characters taken) in place of the
// key store's; then nothing but the password goes into enc.
DWORD SessionSecrets(const std::wstring& diskPath, const wchar_t* prefix, bool hashOnly,
                     const std::function<void(uint64_t)>& report, ENC_INFO* enc, bool* encrypted,
                     const std::wstring* given = nullptr) {
    ConversionLog& log = ConversionLog::Instance();
    const std::wstring infoPath = FolderOf(diskPath) + L"BackupInfo.XML";
    log.Info((std::wstring(prefix) + L"wsBackupInfoXMLPath is %s").c_str(), infoPath.c_str());
    BackupInfoRecord info;
    if (const DWORD rc = ReadBackupInfoXml(infoPath.c_str(), &info)) {
        log.Error(((given ? std::wstring(prefix) : std::wstring()) +
                   L"Failed to read backupinfo.xml. (Path=[%s]), error code %ld")
                      .c_str(),
                  infoPath.c_str(), rc);
        report(conv::kEngineBackupInfo);
        return 5;
    }
    const std::wstring& encType = info.BackupDetail.EncryptType;
    const bool hash = !info.BackupDetail.EncryptPasswordHash.empty();
    *encrypted = hashOnly ? hash : (!encType.empty() && encType != L"0" && hash);
    if (*encrypted && given) {
        const std::u16string units = plat::ToU16(*given);
        for (size_t i = 0; i < units.size() && i < 23; ++i) enc->wszPassword[i] = units[i];
        return 0;
    }
    if (*encrypted) {
        wchar_t pwd[32] = {};
        DWORD size = 24;
        if (const DWORD rc = QxGetSessPwdFromKeyMgmtDBEx(pwd, &size, info.BackupDetail.SessGuid.c_str())) {
            log.Error(L"QxGetSessPwdFromKeyMgmtDBEx failed for Guid %s, error code %ld",
                      info.BackupDetail.SessGuid.c_str(), rc);
            report(conv::kEnginePassword);
            return 5;
        }
        const std::u16string units = plat::ToU16(pwd);
        for (size_t i = 0; i < units.size() && i < 23; ++i) enc->wszPassword[i] = units[i];
        const DWORD t = static_cast<DWORD>(std::wcstoul(encType.c_str(), nullptr, 10));
        enc->usEncType = static_cast<uint16_t>(t >> 16);
        enc->ucEncAlg = static_cast<uint8_t>(t & 0xFF);
        std::memset(pwd, 0, sizeof pwd);
    }
    return 0;
}

// A session disk's reader iterator, native or VHD.
struct OpenedIterator {
    std::unique_ptr<CPVHDReaderIterator> native;
    std::unique_ptr<PUVHDReaderIterator> vhd;
    replicationInterface* reader = nullptr;
    uint32_t uncompressed = 0;
};

// An open that failed with nothing but the iterator's own line.
constexpr uint32_t kOpenFailedNoCode = 0xFFFFFFFFu;

// Opens the iterator for diskType; 0, or the engine code (n > 0) after the
// line, with no iterator. caller: the entry of a disk its caller opened, which
// opens through the iterators' Init entries, prefixes its lines and gives no
// engine code for a VHD that does not open (kOpenFailedNoCode).
uint32_t OpenIterator(const std::wstring& path, int32_t diskType, bool encrypted, const ENC_INFO& enc,
                      const std::wstring& jobId, const std::wstring& vmUniqueId, const wchar_t* prefix,
                      OpenedIterator* out, bool caller = false) {
    ConversionLog& log = ConversionLog::Instance();
    const std::wstring lead = caller ? prefix : L"";
    const DWORD jobNumber = static_cast<DWORD>(std::wcstoul(jobId.c_str(), nullptr, 10));
    if (diskType == 0 || (diskType == 1 && encrypted)) {
        const BYTE* encryption = encrypted ? reinterpret_cast<const BYTE*>(&enc) : nullptr;
        if (caller) {
            out->native = std::make_unique<CPVHDReaderIterator>();
            out->native->Init(path, encryption, jobNumber, vmUniqueId);
        } else {
            out->native = std::make_unique<CPVHDReaderIterator>(path, encryption, jobNumber, vmUniqueId);
        }
        out->uncompressed = 0;
        if (!out->native->IsReady()) {
            const bool uncompressed = diskType == 1;
            log.Error((lead + (uncompressed ? L"Failed to open uncompressed encrypted Nox file: %s"
                               : encrypted  ? L"Failed to open compressed encrypted Nox file: %s"
                                            : L"Failed to open compressed Nox file: %s"))
                          .c_str(),
                      path.c_str());
            out->native.reset();
            return uncompressed ? conv::kEngineOpenUncompressed
                   : encrypted  ? conv::kEngineOpenEncrypted
                                : conv::kEngineOpenCompressed;
        }
        out->reader = out->native.get();
        return 0;
    }
    if (diskType == 1) {
        if (caller) {
            out->vhd = std::make_unique<PUVHDReaderIterator>();
            out->vhd->Init(path, jobNumber, vmUniqueId);
        } else {
            out->vhd = std::make_unique<PUVHDReaderIterator>(path, jobNumber, vmUniqueId);
        }
        out->uncompressed = 1;
        if (!out->vhd->IsReady()) {
            out->vhd.reset();
            if (caller) return kOpenFailedNoCode;
            log.Error(L"Failed to open uncompressed Nox file: %s", path.c_str());
            return conv::kEngineOpenUncompressed;
        }
        out->reader = out->vhd.get();
        return 0;
    }
    log.Error((std::wstring(prefix) + L" Invalid diskType : %d").c_str(), diskType);
    return conv::kEngineOther;
}

// The connection to the target disk an entry is given (an entry of a caller's
// disk has none).
struct VmdkConnection {
    std::wstring vmMoref, hostName, userName, password, diskUrl;
    int32_t vddkport = 0;
    std::wstring snapshotId;
};

// The connection's narrow copies, the disk URL in the progress record and the
// wide moref in the reader's block (readerMoref).
void TakeConnection(ConversionJobParts& job, ConversionProgress& progress, const wchar_t* prefix,
                    const VmdkConnection& c, plat::FileMapping* sharedMemory, wchar_t (&readerMoref)[260]) {
    job.prefix = prefix;
    job.moref = NarrowCopy(c.vmMoref, 260);
    job.host = NarrowCopy(c.hostName, 260);
    job.user = NarrowCopy(c.userName, 260);
    job.password = NarrowCopy(c.password, 260);
    job.snapshot = NarrowCopy(c.snapshotId, 260);
    job.diskUrl = NarrowCopy(c.diskUrl, 1024);
    job.vddkport = c.vddkport;
    job.advanced = !job.snapshot.empty();
    job.sharedMemory = sharedMemory;
    std::memcpy(progress.diskUrl, job.diskUrl.data(), job.diskUrl.size());
    CopyWide260(readerMoref, c.vmMoref);
}

// The opened iterator, the job number and the progress record in the reader's block.
void GiveIterator(VhdReaderJob& readerJob, const OpenedIterator& it, const std::wstring& jobId,
                  ConversionProgress& progress) {
    readerJob.uncompressedSource = it.uncompressed;
    readerJob.reader = it.reader;
    CopyWide260(readerJob.jobId, jobId);
    readerJob.progress = &progress;
}

// The job of an opened reader iterator: its reader's block, the plain reader
// and writer threads, and the iterator's release.
DWORD RunIteratorJob(ConversionJobParts& job, OpenedIterator& it, VhdReaderJob& readerJob, VmdkWriterJob& writerJob,
                     ConversionProgress& progress, const std::wstring& path, uint32_t sectorsPerBlock,
                     void (*readerThread)(VhdReaderJob*) = &VHDReaderThread,
                     void (*writerThread)(VmdkWriterJob*) = &VMDKWriterThread) {
    IteratorFlag flag(it.reader);
    job.sectorsPerBlock = sectorsPerBlock;
    job.progress = &progress;
    job.writer = &writerJob;
    job.writer->reader = &flag;
    job.stop = &flag;
    job.noxErrorCode = &readerJob.noxErrorCode;
    job.giveRing = [&](const BlockRing& ring) {
        readerJob.ring = ring;
        readerJob.sourcePath = &path;
    };
    job.readerThread = [&readerJob, readerThread] { readerThread(&readerJob); };
    job.writerThread = writerThread;
    job.releaseReader = [&] {
        if (!it.native && !it.vhd) return;
        it.native.reset();
        it.vhd.reset();
        ConversionLog::Instance().Info((std::wstring(job.prefix) + (it.uncompressed ? L"Released pointer object PUVRT"
                                                                                    : L"Released pointer object PVRT"))
                                           .c_str());
    };
    return RunConversionJob(job);
}

DWORD ConvertWhole(const std::wstring& vhdFileName, const VmdkConnection& connection, int32_t diskType,
                   const std::wstring& jobId, const std::wstring& vmUniqueId, uint32_t vmdkBlockSize,
                   plat::FileMapping* sharedMemory) {
    try {
        ConversionLog& log = ConversionLog::Instance();
        RouteIteratorLines();
        const wchar_t* prefix = L"Nox2VmdkConversion::";
        ConversionJobParts job;
        ConversionProgress progress;
        auto readerJob = std::make_unique<VhdReaderJob>();
        auto writerJob = std::make_unique<VmdkWriterJob>();
        TakeConnection(job, progress, prefix, connection, sharedMemory, readerJob->vmMoref);
        writerJob->vmdkBlockSize = vmdkBlockSize;
        OpenDiskLog(vhdFileName, L"_Nox2VMDK", prefix);
        log.Info(
            L"Nox2VmdkConversion::vhdFileName is %s, VM Moref is %S, ESX/VC hostname is %S, userName is %S, "
            L"password is ***, diskUrl is %S, vddkport %d, diskType is %d, Snapshot id is %S, VMDK block size "
            L"is %lu, Job ID is %s, VMUniqueID is %s",
            vhdFileName.c_str(), job.moref.c_str(), job.host.c_str(), job.user.c_str(), job.diskUrl.c_str(),
            job.vddkport, diskType, job.snapshot.c_str(), vmdkBlockSize, jobId.c_str(), vmUniqueId.c_str());
        ENC_INFO enc{};
        bool encrypted = false;
        auto reportNox = [&](uint64_t n) { setShrdMem(sharedMemory, 0, n); };
        if (const DWORD rc = SessionSecrets(vhdFileName, L"", false, reportNox, &enc, &encrypted)) return rc;
        OpenedIterator it;
        const uint32_t openCode = OpenIterator(vhdFileName, diskType, encrypted, enc, jobId, vmUniqueId, prefix, &it);
        std::memset(&enc, 0, sizeof enc);
        if (openCode) {
            reportNox(openCode);
            return 1;
        }
        GiveIterator(*readerJob, it, jobId, progress);
        progress.totalValidSectors = it.reader->calcUsedDskSpace();
        const int64_t spb = it.reader->getSectorsPerBlock();
        log.Info(L"Nox2VmdkConversion::Number of sector per block is %ld", static_cast<DWORD>(spb));
        log.Info(L"Nox2VmdkConversion::Number of used sector in the disk is %ld",
                 static_cast<DWORD>(progress.totalValidSectors));
        if (spb <= 0 || progress.totalValidSectors == 0) {
            log.Error(L"Nox2VmdkConversion:: There is no used Sector for the given Nox file");
            return 0;
        }
        return RunIteratorJob(job, it, *readerJob, *writerJob, progress, vhdFileName, static_cast<uint32_t>(spb));
    } catch (...) {
        setShrdMem(sharedMemory, 0, conv::kEngineOther);
        return 1;
    }
}

DWORD ConvertIntoCallerDisk(const std::wstring& vhdFileName, uint32_t diskType, const std::wstring& jobId,
                            const std::wstring& vmUniqueId, const std::wstring& password, uint32_t vmdkBlockSize,
                            uint64_t vmdkDiskHandle, uint32_t* vddkErrorCode, uint32_t* noxErrorCode,
                            uint32_t* cancelFlag) {
    uint32_t vddkLocal = 0, noxLocal = 0;
    uint32_t* vddkOut = vddkErrorCode ? vddkErrorCode : &vddkLocal;
    uint32_t* noxOut = noxErrorCode ? noxErrorCode : &noxLocal;
    *vddkOut = 0;
    *noxOut = 0;
    try {
        ConversionLog& log = ConversionLog::Instance();
        RouteIteratorLines();
        const wchar_t* prefix = L"Nox2VmdkConversion_VSphere::";
        auto setNox = [&](uint32_t code) {
            *noxOut = code;
            log.Info(L"Nox2VmdkConversion_VSphere::noxErrorCode set to %u", code);
        };
        ConversionJobParts job;
        job.prefix = prefix;
        job.callerDisk = true;
        job.callerHandle = vmdkDiskHandle;
        job.cancelFlag = cancelFlag;
        job.vddkOut = vddkOut;
        job.noxOut = noxOut;
        job.watchdog = false;
        job.report = false;
        job.transportCheck = false;
        ConversionProgress progress;
        auto readerJob = std::make_unique<VhdReaderJob>();
        auto writerJob = std::make_unique<VmdkWriterJob>();
        writerJob->vmdkBlockSize = vmdkBlockSize;
        OpenDiskLog(vhdFileName, L"_Nox2VMDK", prefix);
        if (vmdkDiskHandle == 0 || vmdkDiskHandle == kVmdkNoHandle) {
            log.Error(L"Nox2VmdkConversion_VSphere::vmdkDiskHandle is not valid");
            setNox(conv::kEngineOther);
            return 1;
        }
        log.Info(L"Nox2VmdkConversion_VSphere::vhdFileName is %s, diskType is %d, VMDK blockSize is %lu, Job ID is %s",
                 vhdFileName.c_str(), diskType, vmdkBlockSize, jobId.c_str());
        ENC_INFO enc{};
        bool encrypted = false;
        if (SessionSecrets(vhdFileName, prefix, false, setNox, &enc, &encrypted, &password)) return 1;
        OpenedIterator it;
        const uint32_t openCode = OpenIterator(vhdFileName, diskType > 1 ? 2 : static_cast<int32_t>(diskType),
                                               encrypted, enc, jobId, vmUniqueId, prefix, &it, true);
        std::memset(&enc, 0, sizeof enc);
        if (openCode == kOpenFailedNoCode) return 1;
        if (openCode) {
            setNox(openCode);
            return 1;
        }
        GiveIterator(*readerJob, it, jobId, progress);
        // Every block that holds data anywhere in the chain.
        progress.totalValidSectors = it.reader->calcUsedDskSpaceInChain();
        const int64_t spb = it.reader->getSectorsPerBlock();
        log.Info(L"Nox2VmdkConversion_VSphere::Number of sector per block is %ld", static_cast<DWORD>(spb));
        log.Info(L"Nox2VmdkConversion_VSphere::Number of used sector in the disk is %ld",
                 static_cast<DWORD>(progress.totalValidSectors));
        if (spb <= 0 || progress.totalValidSectors == 0) {
            log.Error(L"Nox2VmdkConversion_VSphere:: There is no used Sector for the given Nox file");
            return 0;
        }
        return RunIteratorJob(job, it, *readerJob, *writerJob, progress, vhdFileName, static_cast<uint32_t>(spb),
                              &VHDReaderThread_VSphere, &VMDKWriterThread_VSphere);
    } catch (...) {
        *noxOut = conv::kEngineOther;
        return 1;
    }
}

DWORD CopyChanged(const std::wstring& beginPath, const std::wstring& endPath, const VmdkConnection& connection,
                  int32_t diskType, const std::wstring& jobId, uint32_t vmdkBlockSize,
                  plat::FileMapping* sharedMemory) {
    try {
        ConversionLog& log = ConversionLog::Instance();
        RouteIteratorLines();
        const wchar_t* prefix = L"Nox2VmdkSmartCopy::";
        ConversionJobParts job;
        ConversionProgress progress;
        auto readerJob = std::make_unique<ScpyReaderJob>();
        auto writerJob = std::make_unique<VmdkWriterJob>();
        TakeConnection(job, progress, prefix, connection, sharedMemory, readerJob->vmMoref);
        writerJob->vmdkBlockSize = vmdkBlockSize;
        OpenDiskLog(endPath, L"_Nox2VMDK_SMART", prefix);
        log.Info(
            L"Nox2VmdkSmartCopy::NoxFileBegins is %s, NoxFileEnds is %s, VM Moref is %S, ESX/VC hostname is %S, "
            L"userName is %S, password is ***, diskUrl is %S, vddkport %d, diskType is %d, Snapshot id is %S, "
            L"VMDK block size is %lu, Job ID is %s",
            beginPath.c_str(), endPath.c_str(), job.moref.c_str(), job.host.c_str(), job.user.c_str(),
            job.diskUrl.c_str(), job.vddkport, diskType, job.snapshot.c_str(), vmdkBlockSize, jobId.c_str());
        ENC_INFO enc{};
        bool encrypted = false;
        auto reportNox = [&](uint64_t n) { setShrdMem(sharedMemory, 0, n); };
        if (const DWORD rc = SessionSecrets(endPath, prefix, false, reportNox, &enc, &encrypted)) return rc;
        // A remote standby conversion keeps its files under a local folder.
        PYX_CONFIGURE config;
        if (const DWORD rc = GetPYXConfigureByNoxPathProperty(config, beginPath)) {
            log.Error(L"Nox2VmdkSmartCopy, GetPYXConfigure failed, rc = 0x%X", rc);
            return 1;
        }
        const bool manual = config.bRemote != 0;
        if (manual) {
            log.Info(L"Nox2VmdkSmartCopy, IS MANUAL PYX, tempfolder = %s", config.strFolder.c_str());
            std::wstring local;
            (void)QxReplaceNoxPathWithLocalTemp(config.strFolder.c_str(), endPath.c_str(), local);
            const std::wstring folder =
                local.substr(0, local.find_last_of(L'\\') == std::wstring::npos ? 0 : local.find_last_of(L'\\'));
            log.Info(L"Nox2VmdkSmartCopy, IS MANUAL PYX, folder = %s", folder.c_str());
            CreateDirectoryTree(folder);
        }
        auto scpy = std::make_unique<SmartCopy_Nox2VMDK>();
        if (scpy->InitNox2VMDK(beginPath, endPath, encrypted ? reinterpret_cast<const BYTE*>(&enc) : nullptr,
                               &manual) != 0) {
            std::memset(&enc, 0, sizeof enc);
            log.Info(L"Nox2VmdkSmartCopy::failed to do INITNox2VMDK");
            reportNox(conv::kEngineSmartCopyInit);
            return 1;
        }
        std::memset(&enc, 0, sizeof enc);
        SmartCopyFlag flag(scpy.get());
        readerJob->reader = scpy.get();
        CopyWide260(readerJob->jobId, jobId);
        readerJob->progress = &progress;
        progress.totalValidSectors = scpy->getUsedSectors();
        const uint32_t spb = scpy->getSectorsPerBlock();
        log.Info(L"Number of sector per block is %ld", spb);
        log.Info(L"Number of used sector in the disk is %I64u", progress.totalValidSectors);
        if (spb == 0 || progress.totalValidSectors == 0) {
            log.Error(L"Nox2VmdkSmartCopy:: There is no used Sector for the set of Nox file");
            return 0;
        }
        scpy->rewindRanges();
        job.sectorsPerBlock = spb;
        job.progress = &progress;
        job.writer = writerJob.get();
        job.writer->reader = &flag;
        job.stop = &flag;
        job.noxErrorCode = &readerJob->noxErrorCode;
        job.giveRing = [&](const BlockRing& ring) {
            readerJob->ring = ring;
            readerJob->beginPath = &beginPath;
            readerJob->endPath = &endPath;
        };
        job.readerThread = [&] { VHDReaderThread_SCPY(readerJob.get()); };
        job.writerThread = [](VmdkWriterJob* w) { VMDKWriterThread_SCPY(w); };
        job.releaseReader = [&] {
            if (!scpy) return;
            scpy.reset();
            log.Info(L"Nox2VmdkSmartCopy::Released pointer object PSCPY");
        };
        return RunConversionJob(job);
    } catch (...) {
        setShrdMem(sharedMemory, 0, conv::kEngineOther);
        return 1;
    }
}

DWORD WriteSignatureBlock(const std::wstring& vhdFileName, const VmdkConnection& connection, uint32_t diskType,
                          const std::wstring& jobId, const std::wstring& vmUniqueId) {
    try {
        ConversionLog& log = ConversionLog::Instance();
        RouteIteratorLines();
        const wchar_t* prefix = L"UpdateDiskSignNbd::";
        ConversionJobParts job;
        ConversionProgress progress;
        auto readerJob = std::make_unique<VhdReaderJob>();
        auto writerJob = std::make_unique<VmdkWriterJob>();
        TakeConnection(job, progress, prefix, connection, nullptr, readerJob->vmMoref);
        job.advanced = false;  // always NBD
        job.transportCheck = false;
        job.watchdog = false;
        job.report = false;
        job.signatureOnly = true;
        readerJob->diskSignatureOnly = 1;
        OpenDiskLog(vhdFileName, L"_Nox2VMDK", prefix);
        log.Info(
            L"UpdateDiskSignNbd::vhdFileName is %s, VM Moref is %S, ESX/VC hostname is %S, userName is %S, "
            L"password is ***, diskUrl is %S, vddkport %d, diskType is %d, Snapshot id is %S, Job ID is %s, "
            L"VMUniqueID is %s",
            vhdFileName.c_str(), job.moref.c_str(), job.host.c_str(), job.user.c_str(), job.diskUrl.c_str(),
            job.vddkport, diskType, job.snapshot.c_str(), jobId.c_str(), vmUniqueId.c_str());
        ENC_INFO enc{};
        bool encrypted = false;
        if (const DWORD rc = SessionSecrets(
                vhdFileName, L"", true, [](uint64_t) {}, &enc, &encrypted))
            return rc;
        OpenedIterator it;
        const uint32_t openCode = OpenIterator(vhdFileName, static_cast<int32_t>(diskType > 0x7FFFFFFF ? 2 : diskType),
                                               encrypted, enc, jobId, vmUniqueId, prefix, &it);
        std::memset(&enc, 0, sizeof enc);
        if (openCode) return 1;
        GiveIterator(*readerJob, it, jobId, progress);
        const int64_t spb = it.reader->getSectorsPerBlock();
        log.Info(L"UpdateDiskSignNbd::Number of sector per block is %ld", static_cast<DWORD>(spb));
        log.Info(L"UpdateDiskSignNbd::Number of sectors to be updated is %ld", static_cast<DWORD>(spb));
        if (spb <= 0) return 1;
        progress.totalValidSectors = static_cast<uint64_t>(spb);
        return RunIteratorJob(job, it, *readerJob, *writerJob, progress, vhdFileName, static_cast<uint32_t>(spb));
    } catch (...) {
        return 1;
    }
}

// A text argument of the exports: null reads as empty.
std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace

extern "C" DWORD Nox2VmdkConversion(const wchar_t* vhdFileName, const wchar_t* vmMoref, const wchar_t* hostName,
                                    const wchar_t* userName, const wchar_t* password, const wchar_t* diskUrl,
                                    int32_t vddkport, int32_t diskType, const wchar_t* snapshotId, const wchar_t* jobId,
                                    const wchar_t* vmUniqueId, uint32_t vmdkBlockSize, HANDLE hSharedMemory) {
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        const std::shared_ptr<plat::FileMapping> mapping = plat::FileMappingOfHandle(hSharedMemory);
        return ConvertWhole(
            Text(vhdFileName),
            {Text(vmMoref), Text(hostName), Text(userName), Text(password), Text(diskUrl), vddkport, Text(snapshotId)},
            diskType, Text(jobId), Text(vmUniqueId), vmdkBlockSize, mapping.get());
    });
}

extern "C" DWORD Nox2VmdkConversion_VSphere(const wchar_t* vhdFileName, uint32_t diskType, const wchar_t* jobId,
                                            const wchar_t* vmUniqueId, const wchar_t* password, uint32_t vmdkBlockSize,
                                            uint64_t vmdkDiskHandle, uint32_t* vddkErrorCode, uint32_t* noxErrorCode,
                                            uint32_t* cancelFlag) {
    return plat::GuardExport(
        kBlockStoreExports,
        [&](const plat::ExportEscape&) -> DWORD {
            if (noxErrorCode) *noxErrorCode = conv::kEngineOther;
            return 1;
        },
        [&]() -> DWORD {
            return ConvertIntoCallerDisk(Text(vhdFileName), diskType, Text(jobId), Text(vmUniqueId), Text(password),
                                         vmdkBlockSize, vmdkDiskHandle, vddkErrorCode, noxErrorCode, cancelFlag);
        });
}

extern "C" DWORD Nox2VmdkSmartCopy(const wchar_t* beginPath, const wchar_t* endPath, const wchar_t* vmMoref,
                                   const wchar_t* hostName, const wchar_t* userName, const wchar_t* password,
                                   const wchar_t* diskUrl, int32_t vddkport, int32_t diskType,
                                   const wchar_t* snapshotId, const wchar_t* jobId, uint32_t vmdkBlockSize,
                                   HANDLE hSharedMemory) {
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        const std::shared_ptr<plat::FileMapping> mapping = plat::FileMappingOfHandle(hSharedMemory);
        return CopyChanged(
            Text(beginPath), Text(endPath),
            {Text(vmMoref), Text(hostName), Text(userName), Text(password), Text(diskUrl), vddkport, Text(snapshotId)},
            diskType, Text(jobId), vmdkBlockSize, mapping.get());
    });
}

extern "C" DWORD UpdateDiskSignNbd(const wchar_t* vhdFileName, const wchar_t* vmMoref, const wchar_t* hostName,
                                   const wchar_t* userName, const wchar_t* password, const wchar_t* diskUrl,
                                   uint32_t vddkport, uint32_t diskType, const wchar_t* snapshotId,
                                   const wchar_t* jobId, const wchar_t* vmUniqueId) {
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        return WriteSignatureBlock(Text(vhdFileName),
                                   {Text(vmMoref), Text(hostName), Text(userName), Text(password), Text(diskUrl),
                                    static_cast<int32_t>(vddkport), Text(snapshotId)},
                                   diskType, Text(jobId), Text(vmUniqueId));
    });
}
