// The block iterators. Both walk the session disk's own table (the VHD
// chain's block map, the native image's index) and read each block through
// their image object, which takes every sector from the newest file of the
// chain that holds it.
#include "Readers/ReaderIterators.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Log/LogStream.h"
#include "Readers/ReaderCommon.h"
#include "Text.h"

namespace {

// How much of a native image the iterator reads ahead at most: blocks that
// follow each other are decoded together on the image's worker pool. The
// workers are woken and waited for once per run: on a busy machine each
// wake-up may wait for a processor, so a run is as long as the block ring.
constexpr uint64_t kReadAheadBytes = 8u << 20;

std::atomic<ReplicationLogSink> g_sink{nullptr};

void Log(ReplicationLogLevel level, const std::wstring& line) {
    if (ReplicationLogSink sink = g_sink.load()) {
        sink(level, line);
        return;
    }
    const DWORD moduleLevel = level == ReplicationLogLevel::Error  ? kLogError
                              : level == ReplicationLogLevel::Warn ? kLogWarning
                              : level == ReplicationLogLevel::Info ? kLogInfo
                                                                   : kLogVerbose;
    CLogStream("replicationInterface", 0, 0, moduleLevel) << line;
}

void Info(const std::wstring& line) { Log(ReplicationLogLevel::Info, line); }
void Debug(const std::wstring& line) { Log(ReplicationLogLevel::Debug, line); }
void Error(const std::wstring& line) { Log(ReplicationLogLevel::Error, line); }

std::wstring N(int64_t v) { return std::to_wstring(v); }

// The block findNext has found and its sectors, at the level of line.
void FoundBlock(void (*line)(const std::wstring&), int64_t block, int64_t begin, int64_t end) {
    line(L"Found Next Block as " + N(block));
    line(L"Begin Sector is " + N(begin));
    line(L"End Sector is " + N(end));
}
std::wstring U(uint64_t v) { return std::to_wstring(v); }

}  // namespace

void SetReplicationLogSink(ReplicationLogSink sink) { g_sink.store(sink); }

// ---- Both iterators --------------------------------------------------------------------------

CActiveMsg* ReaderIteratorBase::StartOpen(DWORD jobNumber, const std::wstring& text) {
    m_ready = false;
    m_currentBlock = m_beginSector = m_endSector = 0;
    m_usedSectors = 0;
    m_eventMessage.reset();
    if (jobNumber != 0) {
        m_eventMessage = std::make_unique<CActiveMsg>();
        m_eventMessage->SetNumber(jobNumber);
        if (!text.empty()) m_eventMessage->SetText(text.c_str());
    }
    return m_eventMessage.get();
}

int32_t ReaderIteratorBase::StepOnto(uint64_t index, BYTE* buffer, bool chainRule) {
    m_endSector = m_beginSector + m_sectorsPerBlock - 1;
    m_currentBlock = static_cast<int64_t>(index);
    FoundBlock(Debug, m_currentBlock, m_beginSector, m_endSector);
    if (!ReadFound(index, buffer, chainRule)) {
        FoundBlock(Info, m_currentBlock, m_beginSector, m_endSector);
        return kReplicationFailed;
    }
    Debug(L"Successfully read Nox block");
    return kReplicationBlockRead;
}

int32_t ReaderIteratorBase::EndOfTable(const std::wstring& line) {
    Info(line);
    Info(L"End of findNext, BATindex exceeded maximum BAT table entries");
    return kReplicationEnd;
}

// ---- VHD chains ------------------------------------------------------------------------------

PUVHDReaderIterator::PUVHDReaderIterator() = default;

PUVHDReaderIterator::PUVHDReaderIterator(const std::wstring& path, DWORD jobNumber, const std::wstring& text) {
    OpenChain(path, jobNumber, text);
}

void PUVHDReaderIterator::Init(const std::wstring& path, DWORD jobNumber, const std::wstring& text) {
    OpenChain(path, jobNumber, text);
}

PUVHDReaderIterator::~PUVHDReaderIterator() {
    (void)Close();  // nothing was written: the close only puts the files' times back
}

void PUVHDReaderIterator::OpenChain(const std::wstring& path, DWORD jobNumber, const std::wstring& text) {
    m_sectorsRead = 0;
    SetActivityLog(StartOpen(jobNumber, text));
    if (!Create(path.c_str(), nullptr, 3) || GetChainLength() == 0) {
        Error(L"Failed to open the uncompressed Nox file: " + path);
        return;
    }
    const VHD_DYNAMIC_HEADER* header = GetDisk(0)->GetDynamicHeader();
    m_maxEntries = header->MaxTableEntries;
    m_sectorsPerBlock = header->BlockSize / 512;
    if (m_sectorsPerBlock == 0 || GetBlockMap().Count() < m_maxEntries) {
        Error(L"Failed to open the uncompressed Nox file: " + path);
        return;
    }
    Info(L"Successfully read opened and read the file header: " + path);
    Info(L"Sector per block is " + N(m_sectorsPerBlock));
    Info(L"Number of blocks is " + U(m_maxEntries));
    m_ready = true;
}

bool PUVHDReaderIterator::Qualifies(uint64_t block, bool chainRule) {
    const VHD_BLOCK_MAP_ENTRY* e = GetBlockMap().Entry(block);
    if (!e || e->ulSector == VHD_BAT_UNUSED) return false;
    return chainRule || e->pDisk == GetDisk(0);
}

bool PUVHDReaderIterator::ReadBlockAt(uint64_t block, BYTE* buffer) {
    const uint64_t bytes = static_cast<uint64_t>(m_sectorsPerBlock) * 512;
    const uint64_t at = block * bytes;
    if (!Seek(static_cast<LONGLONG>(at), nullptr, 0)) {
        Error(L"Failed to position to " + U(at) + L". Error=" + U(GetErrorCode()));
        return false;
    }
    ULONGLONG size = 0;
    (void)GetSize(&size);
    // The disk's last block may end past the disk: only its part inside is read.
    const uint64_t inside = at < size ? std::min(bytes, size - at) : 0;
    DWORD got = 0;
    if (inside == 0 || !Read(buffer, static_cast<DWORD>(inside), &got) || got != inside) {
        Error(L"Failed to read data of block, Error=" + U(GetErrorCode()));
        return false;
    }
    if (inside < bytes) std::memset(buffer + inside, 0, bytes - inside);
    return true;
}

bool PUVHDReaderIterator::First(BYTE* buffer, bool chainRule) {
    if (!m_ready) return false;
    uint64_t index = 0;
    while (index < m_maxEntries && !Qualifies(index, chainRule)) ++index;
    if (index >= m_maxEntries) return false;
    m_currentBlock = static_cast<int64_t>(index);
    m_beginSector = static_cast<int64_t>(index) * m_sectorsPerBlock;
    m_endSector = m_beginSector + m_sectorsPerBlock - 1;
    Info(L"Found first Current Block as " + N(m_currentBlock));
    Info(L"Begin Sector is " + N(m_beginSector));
    Info(L"End Sector is " + N(m_endSector));
    std::memset(buffer, 0, static_cast<size_t>(m_sectorsPerBlock) * 512);
    if (!ReadFound(index, buffer, chainRule)) return false;
    Debug(chainRule ? L"Successfully read Nox block" : L"Successfully read Nox block ");
    return true;
}

int32_t PUVHDReaderIterator::Next(BYTE* buffer, bool chainRule) {
    if (!m_ready) return kReplicationFailed;
    m_beginSector = m_endSector + 1;
    const uint64_t start = static_cast<uint64_t>(m_beginSector) / static_cast<uint64_t>(m_sectorsPerBlock);
    uint64_t index = start;
    while (index < m_maxEntries && !Qualifies(index, chainRule)) {
        m_beginSector += m_sectorsPerBlock;
        ++index;
    }
    if (index >= m_maxEntries) {
        if (chainRule && start >= m_maxEntries)
            return EndOfTable(L"Last BATindex is " + U(index) + L" and MaxTableEntries is " + U(m_maxEntries) + L" ");
        return EndOfTable(L"BATindex is " + U(index) + L" and MaxTableEntries is " + U(m_maxEntries) +
                          (chainRule ? L" " : L""));
    }
    return StepOnto(index, buffer, chainRule);
}

bool PUVHDReaderIterator::ReadFound(uint64_t index, BYTE* buffer, bool) {
    if (!ReadBlockAt(index, buffer)) return false;
    m_sectorsRead += static_cast<uint64_t>(m_sectorsPerBlock);
    return true;
}

void PUVHDReaderIterator::setResumePoint(int64_t, int64_t, int64_t endSector) { m_endSector = endSector; }

uint64_t PUVHDReaderIterator::UsedSpace(bool chainRule) {
    // The disk's last block may end past the disk: it counts by its sectors
    // inside (the writer ends its last piece there; whole, it would be written
    // past the target's end).
    ULONGLONG size = 0;
    (void)GetSize(&size);
    const uint64_t diskSectors = size / 512;
    const uint64_t spb = static_cast<uint64_t>(m_sectorsPerBlock);
    m_usedSectors = 0;
    for (uint64_t i = 0; i < m_maxEntries; ++i)
        if (Qualifies(i, chainRule) && i * spb < diskSectors) m_usedSectors += std::min(spb, diskSectors - i * spb);
    return m_usedSectors;
}

bool PUVHDReaderIterator::readBlockInChain(int64_t block, BYTE* buffer) {
    if (!m_ready || block < 0 || static_cast<uint64_t>(block) >= m_maxEntries || !buffer) return false;
    ULONGLONG size = 0;
    (void)GetSize(&size);
    if (static_cast<uint64_t>(block) * static_cast<uint64_t>(m_sectorsPerBlock) * 512 >= size) return false;
    return ReadBlockAt(static_cast<uint64_t>(block), buffer);
}

// ---- Native chains ---------------------------------------------------------------------------

CPVHDReaderIterator::CPVHDReaderIterator() = default;

CPVHDReaderIterator::CPVHDReaderIterator(const std::wstring& path, const BYTE* encryption, DWORD jobNumber,
                                         const std::wstring& text) {
    OpenChain(path, encryption, jobNumber, text, true);
}

void CPVHDReaderIterator::Init(const std::wstring& path, const BYTE* encryption, DWORD jobNumber,
                               const std::wstring& text) {
    OpenChain(path, encryption, jobNumber, text, false);
}

CPVHDReaderIterator::~CPVHDReaderIterator() {
    m_chain.clear();  // copies of the image's entries: the close below releases their files
    (void)Close();
}

void CPVHDReaderIterator::OpenChain(const std::wstring& path, const BYTE* encryption, DWORD jobNumber,
                                    const std::wstring& text, bool manualStandby) {
    SetEventMessage(StartOpen(jobNumber, text));
    if (encryption) {
        if (!SetVHDEncInfo(reinterpret_cast<const ENC_INFO*>(encryption))) {
            Error(L"SetVHDEncInfo failed");
            return;
        }
        Info(L"SetVHDEncInfo succeeded");
    }
    std::wstring indexFolder;
    if (manualStandby && StandbyIndexFolder(path, L"CPVHDReaderIterator", &indexFolder) != 0) return;
    VHD2_CREATE_PARAMS params{};
    // The whole chain is opened: a block that qualifies under the chain rule
    // may lie in any of its files.
    const DWORD rc =
        CreateEx(path.c_str(), VHD2_MODE_OPEN, &params, indexFolder.empty() ? nullptr : indexFolder.c_str(), 0);
    if (rc != 0) return;
    GetDiskChain(m_chain);
    if (m_chain.empty() || !m_chain[0].hIndexFile) return;
    m_sectorsPerBlock = m_chain[0].hdr.BlockSize() / 512;
    m_blockCount = GetBlockCount();
    Info(L"Successfully read opened and read the file header: " + path);
    Info(L"Sectors per block is " + N(m_sectorsPerBlock));
    Info(L"Number of blocks is " + U(m_chain[0].hdr.BATSize() / SIBAT_ENTRY_SIZE));
    m_ready = m_sectorsPerBlock > 0;
}

bool CPVHDReaderIterator::Entry(uint64_t i, SIBAT_ENTRY* e) {
    return GetSIBat(m_chain[0].hIndexFile, static_cast<DWORD>(i), e) == 0;
}

bool CPVHDReaderIterator::ReadCurrent(BYTE* buffer, bool chainRule) {
    const size_t bytes = static_cast<size_t>(m_endSector - m_beginSector + 1) * 512;
    const size_t blockBytes = static_cast<size_t>(m_sectorsPerBlock) * 512;
    if (m_aheadCount && m_currentBlock >= m_aheadFirst && m_currentBlock < m_aheadFirst + m_aheadCount) {
        std::memcpy(buffer, m_ahead.data() + static_cast<size_t>(m_currentBlock - m_aheadFirst) * blockBytes, bytes);
        return true;
    }
    m_aheadCount = 0;
    // The run of blocks from the current one on that qualify too, each whole
    // inside the disk.
    const uint64_t wholeBlocks = DiskSize() / blockBytes;
    const uint64_t limit = std::min<uint64_t>(
        {m_blockCount, wholeBlocks, static_cast<uint64_t>(m_currentBlock) + kReadAheadBytes / blockBytes});
    uint64_t end = static_cast<uint64_t>(m_currentBlock);
    SIBAT_ENTRY e = SIBAT_UNWRITTEN;
    while (end < limit && Entry(end, &e) && Qualifies(e, chainRule)) ++end;
    const uint64_t run = end - static_cast<uint64_t>(m_currentBlock);
    if (run >= 2) {
        if (m_ahead.size() < run * blockBytes) m_ahead.resize(run * blockBytes);
        m_ullCurPos = static_cast<ULONGLONG>(m_currentBlock) * blockBytes;
        const DWORD rc = ReadWholeBlocks(m_ahead.data(), static_cast<DWORD>(run));
        if (rc != 0) {
            Error(L"Failed to read data block " + N(m_currentBlock) + L", rc = " + U(rc));
            return false;
        }
        m_aheadFirst = m_currentBlock;
        m_aheadCount = static_cast<uint32_t>(run);
        m_aheadChainRule = chainRule;
        std::memcpy(buffer, m_ahead.data(), bytes);
        return true;
    }
    m_ullCurPos = m_readPosition;
    e = SIBAT_UNWRITTEN;
    const DWORD rc = ReadOneBlock(&e);
    if (rc != 0) {
        Error(L"Failed to read data block " + N(m_currentBlock) + L", rc = " + U(rc));
        return false;
    }
    if (e.ullSector == VHD2_UNUSED_SECTOR)
        std::memset(buffer, 0, bytes);
    else
        std::memcpy(buffer, DecodedBlock(), bytes);
    return true;
}

bool CPVHDReaderIterator::First(BYTE* buffer, bool chainRule) {
    if (!m_ready || !m_chain[0].hIndexFile) return false;
    m_blockCount = GetBlockCount();
    m_beginSector = 0;
    uint32_t i = 0;
    for (; i < m_blockCount; ++i) {
        if (!Entry(i, &m_entry)) {
            Error(L"findFirst() - Failed to getSIBat " + U(i));
            return false;
        }
        if (Qualifies(m_entry, chainRule)) break;
        m_beginSector += m_sectorsPerBlock;
    }
    if (i >= m_blockCount) return false;
    m_endSector = m_beginSector + m_sectorsPerBlock - 1;
    m_currentBlock = i;
    m_readPosition = static_cast<ULONGLONG>(m_beginSector) * 512;
    Info(L"Found First Block as " + N(m_currentBlock));
    Info(L"Begin Sector is " + N(m_beginSector));
    Info(L"End Sector is " + N(m_endSector));
    if (!ReadCurrent(buffer, chainRule)) return false;
    Debug(L"Successfully read Nox block");
    return true;
}

int32_t CPVHDReaderIterator::Next(BYTE* buffer, bool chainRule) {
    if (!m_ready || !m_chain[0].hIndexFile) return kReplicationFailed;
    uint64_t index = static_cast<uint64_t>(m_currentBlock) + 1;
    m_blockCount = GetBlockCount();
    if (index >= m_blockCount)
        return EndOfTable(L"Last BATindex is " + U(index) + L" and SIBATCount is " + U(m_blockCount) + L" ");
    for (; index < m_blockCount; ++index) {
        // A block of the run read ahead qualifies: its entry was read for the run.
        const bool ahead = m_aheadCount && m_aheadChainRule == chainRule &&
                           static_cast<int64_t>(index) >= m_aheadFirst &&
                           static_cast<int64_t>(index) < m_aheadFirst + m_aheadCount;
        if (ahead) {
            m_beginSector += m_sectorsPerBlock;
            m_readPosition = static_cast<ULONGLONG>(m_beginSector) * 512;
            break;
        }
        if (!Entry(index, &m_entry)) {
            Info(L"Last found Next Block as " + N(m_currentBlock));
            Info(L"Last Begin Sector is " + N(m_beginSector));
            Info(L"Last End Sector is " + N(m_endSector));
            Info((chainRule ? L"BATindex is " : L"Last BATindex is ") + U(index) + L" and SIBATCount is " +
                 U(m_blockCount) + L" ");
            Error(L"findNext() - Failed to getSIBat " + U(index));
            return kReplicationFailed;
        }
        m_beginSector += m_sectorsPerBlock;
        m_readPosition = static_cast<ULONGLONG>(m_beginSector) * 512;
        if (Qualifies(m_entry, chainRule)) break;
    }
    if (index >= m_blockCount)
        return EndOfTable(L"BATindex is " + U(index) + L" and SIBATCount is " + U(m_blockCount) + L" ");
    return StepOnto(index, buffer, chainRule);
}

void CPVHDReaderIterator::setResumePoint(int64_t block, int64_t beginSector, int64_t) {
    m_currentBlock = block;
    m_beginSector = beginSector;
}

uint64_t CPVHDReaderIterator::UsedSpace(bool chainRule) {
    m_usedSectors = 0;
    if (!m_ready) return 0;
    m_blockCount = GetBlockCount();
    const uint64_t diskSectors = m_chain[0].hdr.DiskSize() / 512;
    const uint64_t spb = static_cast<uint64_t>(m_sectorsPerBlock);
    for (uint64_t i = 0; i < m_blockCount; ++i) {
        SIBAT_ENTRY e = SIBAT_UNWRITTEN;
        if (!Entry(i, &e)) {
            Error(L"calcUsedDskSpace() - Failed to getSIBat " + U(i));
            continue;
        }
        if (!Qualifies(e, chainRule)) continue;
        if (i * spb + spb > diskSectors) {
            const uint64_t last = diskSectors - i * spb;
            Info(L"\nLast Nox block may not be of complete block size\n");
            Info(L"Last Nox block sector count is " + U(last));
            m_usedSectors += last;
        } else {
            m_usedSectors += spb;
        }
    }
    return m_usedSectors;
}

bool CPVHDReaderIterator::readBlockInChain(int64_t block, BYTE* buffer) {
    if (!m_ready || block < 0 || static_cast<uint64_t>(block) >= m_blockCount || !buffer) return false;
    const uint64_t bytes = static_cast<uint64_t>(m_sectorsPerBlock) * 512;
    if (Seek(static_cast<LONGLONG>(block * bytes), nullptr, 0) != 0) return false;
    std::memset(buffer, 0, bytes);
    DWORD got = 0;
    const DWORD rc = Read(buffer, static_cast<DWORD>(bytes), &got);
    if (rc != 0) {
        Error(L"Failed to read data block " + N(block) + L", rc = " + U(rc));
        return false;
    }
    return true;
}
