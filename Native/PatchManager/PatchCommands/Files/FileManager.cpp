// CFileManager over the files layer: a "stream" is an open file with a
// position and its mode's append rule, as a C runtime stream on it would be.
#include <cstdlib>
#include <ctime>
#include <cwchar>

#include "Files.h"
#include "PatchActivity.h"
#include "PatchFiles.h"
#include "PatchLog.h"
#include "Text.h"
#include "ThreadLocale.h"
#include "Time.h"

struct CFileManager::Stream {
    std::unique_ptr<plat::IFile> file;
    uint64_t position = 0;
    bool append = false;
    bool readable = false;
    bool writable = false;
};

namespace {

constexpr size_t kPropertyChars = 260;

// Opens path by a C runtime mode; null when the mode is bad or the open fails.
std::shared_ptr<CFileManager::Stream> OpenStream(const std::wstring& path, const std::wstring& mode) {
    if (mode.empty()) return nullptr;
    const bool plus = mode.find(L'+') != std::wstring::npos;
    plat::OpenMode open;
    auto stream = std::make_shared<CFileManager::Stream>();
    switch (mode[0]) {
        case L'r':
            open = plus ? plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting) : plat::OpenMode::Read();
            stream->readable = true;
            stream->writable = plus;
            break;
        case L'w':
            open = plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways);
            stream->readable = plus;
            stream->writable = true;
            break;
        case L'a':
            open = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
            stream->readable = plus;
            stream->writable = true;
            stream->append = true;
            break;
        default:
            return nullptr;
    }
    if (plat::Fs().Open(path, open, &stream->file) != 0) return nullptr;
    return stream;
}

bool WildcardMatch(const wchar_t* pattern, const wchar_t* name) {
    if (*pattern == L'\0') return *name == L'\0';
    if (*pattern == L'*') return WildcardMatch(pattern + 1, name) || (*name && WildcardMatch(pattern, name + 1));
    if (*name == L'\0') return false;
    if (*pattern != L'?' && plat::UpperChar(*pattern) != plat::UpperChar(*name)) return false;
    return WildcardMatch(pattern + 1, name + 1);
}

// The entry matching path (wildcards in its last part); false when none.
bool FindEntry(const std::wstring& path, plat::FileInfo* info) {
    const std::wstring name = plat::FileNamePart(path);
    if (name.find_first_of(L"*?") == std::wstring::npos) return plat::Fs().GetInfo(path, info) == 0;
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(plat::ParentPath(path), &entries) != 0) return false;
    for (const plat::DirEntry& e : entries) {
        if (!WildcardMatch(name.c_str(), e.name.c_str())) continue;
        *info = e.info;
        return true;
    }
    return false;
}

wchar_t* NewText(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(std::calloc(kPropertyChars, sizeof(wchar_t)));
    if (!out) return nullptr;
    const size_t n = text.size() < kPropertyChars - 1 ? text.size() : kPropertyChars - 1;
    std::wmemcpy(out, text.c_str(), n);
    return out;
}

// The C runtime's ctime text of a time, newline included.
std::wstring CtimeText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    char buffer[32] = {};
    if (!::ctime_r(&t, buffer)) return std::wstring();
    return plat::FromUtf8(buffer);
}

}  // namespace

CFileManager::CFileManager(std::wstring path) : path_(std::move(path)) {}

CFileManager::~CFileManager() {
    try {
        Close();
        stream_.reset();
        path_.clear();
    } catch (...) {
    }
}

int CFileManager::CreateFileW() {
    if (stream_) return FM_CREATED;
    try {
        stream_ = OpenStream(path_, L"a+b");
    } catch (...) {
        stream_.reset();
    }
    if (stream_) return FM_CREATED;
    WriteDebugMessages(4, L"File creation failed");
    return FM_CREATE_FAILED;
}

int CFileManager::OpenFile(wchar_t* mode) {
    if (stream_) return FM_OPENED;
    try {
        stream_ = OpenStream(path_, mode ? mode : L"");
    } catch (...) {
        stream_.reset();
    }
    return stream_ ? FM_OPENED : FM_OPEN_FAILED;
}

int CFileManager::SetMode(std::wstring mode) {
    try {
        if (mode != L"w" && mode != L"r") return 0;
        if (!stream_) stream_ = OpenStream(path_, mode == L"w" ? L"ab" : L"rb");
        return stream_ ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CFileManager::ReadFile(unsigned char* buffer, int64_t count, int64_t& read) {
    read = 0;
    if (!stream_ || !stream_->readable || !buffer || count < 0) return FM_READ_FAILED;
    try {
        size_t done = 0;
        if (stream_->file->ReadAt(stream_->position, buffer, static_cast<size_t>(count), &done) != 0)
            return FM_READ_FAILED;
        stream_->position += done;
        read = static_cast<int64_t>(done);
        return done == static_cast<size_t>(count) ? FM_READ : FM_END_OF_FILE;
    } catch (...) {
        return FM_READ_FAILED;
    }
}

int CFileManager::SetFileOffset(const DWORD& offset) {
    if (!stream_) return -1;
    stream_->position = offset;
    return 0;
}

void CFileManager::Close() {
    // Every write went to the file already: closing has nothing left to fail.
    stream_.reset();
}

int CFileManager::WriteToFile(unsigned char* data, const DWORD& size) {
    try {
        if (!stream_) stream_ = OpenStream(path_, L"ab");
        if (!stream_) {
            WriteDebugMessages(4, L"File open failed");
            return FM_OPEN_FAILED;
        }
        if (!stream_->writable || (!data && size)) return FM_WRITE_FAILED;
        uint64_t at = stream_->position;
        if (stream_->append && stream_->file->GetSize(&at) != 0) return FM_WRITE_FAILED;
        if (plat::WriteAll(*stream_->file, at, data, size) != 0) return FM_WRITE_FAILED;
        stream_->position = at + size;
        return FM_WRITTEN;
    } catch (...) {
        return FM_WRITE_FAILED;
    }
}

int CFileManager::DeleteFileW() {
    DWORD error = 0;
    try {
        error = plat::Fs().Delete(path_);
    } catch (...) {
        error = ERROR_GEN_FAILURE;
    }
    Close();
    stream_.reset();
    if (error) {
        WriteDebugMessages(4, L"%s :File delete failed: Error Code: %d", path_.c_str(), error);
        return FM_DELETE_FAILED;
    }
    return FM_DELETED;
}

int CFileManager::IsFileAlreadyExists(uint64_t* size) {
    if (size) *size = 0;
    try {
        plat::FileInfo info;
        if (!FindEntry(path_, &info)) return FM_NOT_EXISTS;
        if (size) *size = info.size;
        return FM_EXISTS;
    } catch (...) {
        return FM_NOT_EXISTS;
    }
}

int CFileManager::IsFileAlreadyExists(DWORD* size) {
    uint64_t whole = 0;
    const int answer = IsFileAlreadyExists(&whole);
    if (size) *size = whole <= UINT32_MAX ? static_cast<DWORD>(whole) : 0;
    return answer;
}

int CFileManager::IsFileAlreadyExists(std::wstring path) {
    try {
        plat::FileInfo info;
        return FindEntry(path, &info) ? FM_EXISTS : FM_NOT_EXISTS;
    } catch (...) {
        return FM_NOT_EXISTS;
    }
}

wchar_t* CFileManager::GetFileProperty(FILE_PROPERTY_NAME property) {
    try {
        plat::FileInfo info;
        if (plat::Fs().GetInfo(path_, &info) != 0) return nullptr;
        statusSize_ = info.size;
        statusModified_ = plat::FileTimeToUnixTime(info.lastWriteTime);
        statusCreated_ = plat::FileTimeToUnixTime(info.creationTime);
        switch (property) {
            case PROPERTY_CREATION_TIME:
                return NewText(CtimeText(statusCreated_));
            case PROPERTY_MODIFIED_TIME:
                return NewText(CtimeText(statusModified_));
            case PROPERTY_SIZE:
                return NewText(std::to_wstring(statusSize_));
            default:
                return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
}

wchar_t* CFileManager::GetFileProperty(FILE_PROPERTY_NAME property, wchar_t* path) {
    if (!path) return nullptr;
    try {
        plat::FileInfo info;
        if (plat::Fs().GetInfo(path, &info) != 0) return nullptr;
        std::wstring text;
        if (property == PROPERTY_CREATION_TIME || property == PROPERTY_MODIFIED_TIME) {
            const time_t t = static_cast<time_t>(
                plat::FileTimeToUnixTime(property == PROPERTY_CREATION_TIME ? info.creationTime : info.lastWriteTime));
            struct tm local {};
            if (!::localtime_r(&t, &local)) return nullptr;
            // The product's locale on this thread alone, for this call alone.
            plat::ThreadLocale locale(static_cast<LANGID>(GetProductLangID()));
            text = locale.FormatTime(L"%#c", local, 79);
        } else if (property == PROPERTY_SIZE) {
            text = std::to_wstring(info.size);
        }
        return NewText(text);
    } catch (...) {
        return nullptr;
    }
}
