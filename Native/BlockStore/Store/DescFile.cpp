// The session map "SessionMap.dsc".
#include "Store/DescFile.h"

#include <cstring>

#include "Errors.h"
#include "Log/EventMessage.h"
#include "Log/LogStream.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr size_t kLineBuffer = 512;
constexpr DWORD kReopenWaitMs = 60000;
constexpr int kReopenRetries = 10;

// The position in this table plus 1 is the section type, used in both directions by GetSectionName
// and SectionTypeOf. Reordering the names would change the meaning of types; adding one also means
// changing the 6 in both functions.
const char* const kSectionNames[] = {"SESSION_HEADER", "SUBSESSION_METADATA", "VHD_HEADER", "VHD",
                                     "VHD_TRAILER",    "SESSION_TRAILER"};

// '\r' is left out because ReadMap has already split the text there. '\n' is included, so one left
// at the start of a line is skipped.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

// The next whitespace-delimited token of text from *pos.
std::string NextToken(const std::string& text, size_t* pos) {
    // *pos ends just behind the token, so repeated calls walk along the line. When only blanks
    // remain the result is empty, which ReadMap uses to detect the end of the map.
    size_t p = *pos;
    while (p < text.size() && IsBlank(text[p])) ++p;
    const size_t start = p;
    while (p < text.size() && !IsBlank(text[p])) ++p;
    *pos = p;
    return text.substr(start, p - start);
}

DWORD SectionTypeOf(const std::string& name) {
    for (DWORD i = 0; i < 6; ++i)
        if (plat::EqualsNoCaseA(name, kSectionNames[i])) return i + 1;
    // An unknown name is not an error: ReadMap still keeps the section, with this type.
    return DESC_SECTION_UNKNOWN;
}

}  // namespace

CDescFile::~CDescFile() { Close(); }

void CDescFile::Close() { m_file.reset(); }

const char* CDescFile::GetSectionName(DWORD sectionType) {
    return sectionType >= 1 && sectionType <= 6 ? kSectionNames[sectionType - 1] : "UNKNOWN";
}

BOOL CDescFile::Create(const std::wstring& folder) {
    Close();
    if (folder.empty()) return Fail(ERROR_INVALID_PARAMETER);
    m_strFolder = folder;
    m_strPath = WithTrailingBackslash(folder) + kFileName;
    m_ullWritten = 0;
    // CreateAlways empties an existing map, which is why m_ullWritten restarts at 0. Other
    // processes may read the map while it is being written, but not write to it.
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
    mode.share = FILE_SHARE_READ;
    const DWORD rc = plat::Fs().Open(m_strPath, mode, &m_file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CDescFile::Create: CreateFileW[" << m_strPath << "] failed. err[" << rc << "]";
        return Fail(rc);
    }
    return TRUE;
}

BOOL CDescFile::AddDiskSection(DWORD disk, DWORD format) {
    const std::wstring name = DiskImageName(disk, format);
    if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
    const std::string line = plat::ToUtf8(name) + "\t\tVHD\r\n";
    size_t done = 0;
    // Lines go to an explicit offset, and m_ullWritten moves on only after a whole line is stored.
    // It therefore marks the end of the last good line, which the cut below and the next write
    // rely on.
    DWORD rc = m_file ? m_file->WriteAt(m_ullWritten, line.data(), line.size(), &done) : ERROR_INVALID_HANDLE;
    if (rc == ERROR_SUCCESS && done == line.size()) {
        m_ullWritten += done;
        return TRUE;
    }
    // A write that reports success but stores fewer bytes is treated as a full disk.
    if (rc == ERROR_SUCCESS) {
        rc = ERROR_DISK_FULL;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CDescFile::AddDiskSection: WriteFile failed : dwToWrite != dwWritten. err[" << rc << "]";
    } else {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CDescFile::AddDiskSection: WriteFile failed. err[" << rc << "]";
    }
    // A partial line would be read back as garbage: cut it off again.
    if (done != 0 && m_file) m_file->SetSize(m_ullWritten);
    if (m_pActivityLog) {
        std::wstring text;
        GetSystemErrorText(rc, text);
        LogJobActivity(m_pActivityLog, 2, 2, m_strPath.c_str(), rc, text.c_str());
    }
    return Fail(rc);
}

BOOL CDescFile::AddMetaDataSection(DWORD block, DWORD sectionType, const std::wstring& note) {
    std::string line = plat::ToUtf8(MetaBlockFileName(block)) + "\t\t" + GetSectionName(sectionType);
    if (!note.empty()) line += "\t;" + plat::ToUtf8(note);
    line += "\r\n";
    // The limit counts UTF-8 bytes, with the note and the line end: 512 pass, 513 are refused
    // before anything is written.
    if (line.size() > kLineBuffer) return Fail(ERROR_INVALID_PARAMETER);
    // Never created: nothing to reopen.
    if (m_strPath.empty()) return Fail(ERROR_INVALID_HANDLE);
    // Declared outside both loops, so failed reopens add up over the whole call. If each reopen
    // fails with a lost-connection code, the eleventh gives up, after eleven waits of 60 seconds
    // in which the caller is blocked.
    int retry = 0;
    for (;;) {
        size_t done = 0;
        const DWORD rc = m_file ? m_file->WriteAt(m_ullWritten, line.data(), line.size(), &done) : ERROR_INVALID_HANDLE;
        if (rc == ERROR_SUCCESS && done == line.size()) {
            m_ullWritten += done;
            return TRUE;
        }
        const DWORD err = rc == ERROR_SUCCESS ? ERROR_DISK_FULL : rc;
        CLogStream(__FUNCTION__, __LINE__, err, kLogInfo)
            << "CDescFile::AddMetaDataSection: WriteFile failed. err[" << err << "]";
        // Only a lost handle or network name with nothing written leads to a reopen. A closed file
        // that still has its path also comes this way, as ERROR_INVALID_HANDLE. After any other
        // error, or a partial line, the file is cut back to the last whole line and the call
        // fails.
        if ((err != ERROR_INVALID_HANDLE && err != ERROR_NETNAME_DELETED) || done != 0) {
            if (done != 0 && m_file) m_file->SetSize(m_ullWritten);
            CLogStream(__FUNCTION__, __LINE__, err, kLogInfo)
                << "CDescFile::AddMetaDataSection return, err=" << err << ", dwWritten=" << static_cast<DWORD>(done);
            return Fail(err);
        }
        // The share went away under the open file: reopen it where the lines end.
        for (;;) {
            CLogStream(__FUNCTION__, __LINE__, err, kLogInfo) << "CDescFile::AddMetaDataSection, retry open";
            // The old handle is closed before the wait; its share mode lets others only read, so
            // it could block the new open for writing.
            m_file.reset();
            ::Sleep(kReopenWaitMs);
            // OpenExisting keeps the lines written so far, where CreateAlways would erase them.
            // The outer loop then writes the same line again at the unchanged m_ullWritten.
            plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
            mode.share = FILE_SHARE_READ;
            const DWORD orc = plat::Fs().Open(m_strPath, mode, &m_file);
            if (orc == ERROR_SUCCESS) {
                CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Open file succeed, goto writeAgain";
                break;
            }
            if ((orc != ERROR_INVALID_HANDLE && orc != ERROR_NETNAME_DELETED) || retry >= kReopenRetries) {
                CLogStream(__FUNCTION__, __LINE__, orc, kLogInfo)
                    << "CDescFile::AddMetaDataSection return false, dwErr=" << orc;
                return Fail(orc);
            }
            CLogStream(__FUNCTION__, __LINE__, orc, kLogInfo)
                << "CDescFile::AddMetaDataSection retry open, retry=" << retry;
            ++retry;
        }
    }
}

BOOL CDescFile::Open(const std::wstring& folder) {
    if (folder.empty()) return Fail(ERROR_INVALID_PARAMETER);
    return ReadMap(folder, true, true);
}

// Reads the map without opening the files it names, so sizes stay 0 and a missing file goes
// unnoticed. An empty folder stays empty and the path is the bare map name.
BOOL CDescFile::Open2(const std::wstring& folder) { return ReadMap(folder, !folder.empty(), false); }

// Loads the whole map into m_sections for GetNextSection. Close comes first, and the map is read
// through a local file, so m_file stays empty afterwards. On a failure midway, the sections read
// up to then remain in the list, so callers must go by the result.
BOOL CDescFile::ReadMap(const std::wstring& folder, bool appendBackslash, bool withSizes) {
    Close();
    m_sections.clear();
    m_readPos = 0;
    m_strFolder = folder;
    const std::wstring base = appendBackslash ? WithTrailingBackslash(folder) : folder;
    m_strPath = base + kFileName;
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    DWORD rc = plat::Fs().Open(m_strPath, mode, &file);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CDescFile::Open: CreateFileW[" << m_strPath << "] failed. err [" << rc << "]";
        if (withSizes && m_pActivityLog) LogJobActivity(m_pActivityLog, 2, 1, m_strPath.c_str());
        if (!withSizes) SetLastError(rc);
        return Fail(rc);
    }
    uint64_t size = 0;
    rc = file->GetSize(&size);
    // Checked before the buffer is sized, so a huge file cannot demand as much memory.
    if (rc == ERROR_SUCCESS && size > kMaxMapBytes) rc = ERROR_INVALID_DATA;
    std::string text;
    size_t done = 0;
    if (rc == ERROR_SUCCESS) {
        text.resize(static_cast<size_t>(size));
        rc = file->ReadAt(0, text.data(), text.size(), &done);
        if (rc == ERROR_SUCCESS && done != size) rc = 0xFFFFFFFF;
    }
    file.reset();
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Read data from " << m_strPath << " failed, Error code:" << rc;
        return Fail(rc);
    }
    size_t pos = 0;
    // pos may equal the text size, where substr still gives an empty line. An empty map thus ends
    // at once with TRUE and no sections.
    while (pos <= text.size()) {
        const size_t cr = text.find('\r', pos);
        const std::string line = text.substr(pos, cr == std::string::npos ? std::string::npos : cr - pos);
        size_t at = 0;
        // Only the first two tokens count, so a note written by AddMetaDataSection after the
        // section name is ignored. The first line without both tokens, or with one too long, ends
        // the map without an error.
        const std::string name = NextToken(line, &at);
        const std::string section = NextToken(line, &at);
        if (name.empty() || section.empty() || name.size() >= sizeof(DESC_SECTION::szFileName) || section.size() >= 50)
            break;
        // Names become paths in the session folder: one component only.
        if (!plat::IsSingleComponent(plat::FromUtf8(name))) {
            CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_DATA, kLogInfo)
                << "CDescFile::Open: invalid file name in " << m_strPath;
            return Fail(ERROR_INVALID_DATA);
        }
        DESC_SECTION record{};
        // The length test above leaves at least one byte of the zeroed record free, so the name
        // stays terminated.
        std::memcpy(record.szFileName, name.data(), name.size());
        record.dwSectionType = SectionTypeOf(section);
        // Disk images are skipped and keep size 0. Each other file must exist and open, or the
        // whole Open fails.
        if (withSizes && record.dwSectionType != DESC_SECTION_VHD) {
            const std::wstring path = base + plat::FromUtf8(name);
            std::unique_ptr<plat::IFile> named;
            rc = plat::Fs().Open(path, mode, &named);
            uint64_t namedSize = 0;
            if (rc == ERROR_SUCCESS) rc = named->GetSize(&namedSize);
            if (rc != ERROR_SUCCESS) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "CDescFile::Open: CreateFile[" << path << "] failed. err [" << rc << "]";
                return Fail(rc);
            }
            record.ullSize = namedSize;
        }
        m_sections.push_back(record);
        if (cr == std::string::npos) break;
        // Steps over "\r\n" or a lone '\r'. For "a\t\tVHD\r\n" the '\r' is at 6, pos becomes 7 and
        // then 8, the start of the next line.
        pos = cr + 1;
        if (pos < text.size() && text[pos] == '\n') ++pos;
    }
    return TRUE;
}

BOOL CDescFile::GetNextSection(DESC_SECTION* section) {
    // Sections come out once, in map order. FALSE means the end or a null argument and sets no
    // error; reading the map again starts over at the first.
    if (!section || m_readPos >= m_sections.size()) return FALSE;
    *section = m_sections[m_readPos++];
    return TRUE;
}
