/*
 * Adapts two image classes with different error conventions to the one CSessionDiskImage
 * interface. CDynamicVHD2 returns a code where 0 is success, while CVHDImage returns a BOOL and
 * keeps its code; both adapters turn this into TRUE, or FALSE with the code stored by Fail. Each
 * has its own m_open flag, set by a successful Create and cleared by Close, and Seek and Write
 * refuse with ERROR_INVALID_HANDLE while it is false. Writes finish in the base's EndWrite, which
 * keeps the byte count.
 */
#include "Session/SessionDiskImage.h"

#include <cstring>
#include <new>

#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Vhd/VHDImage.h"

namespace {

// The native image: compression and encryption are its own.
class CNativeSessionDisk final : public CSessionDiskImage {
public:
    ~CNativeSessionDisk() override { Close(); }

    BOOL Create(const std::wstring& path, const SESSION_DISK_PARAMS& params) override {
        // The wmemcpy below has no bound of its own, so the length is checked first: 259
        // characters pass, 260 (MAX_PATH) fail. Only the characters are copied; the terminating
        // zero is the one create{} left there, and an empty path stays an empty string.
        if (params.ParentPath.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
        VHD2_CREATE_PARAMS create{};
        create.Geometry = params.Geometry;
        create.DiskSize = params.DiskSize;
        std::wmemcpy(create.szParentDiskFileName, params.ParentPath.c_str(), params.ParentPath.size());
        create.dwCompressLevel = params.CompressLevel;
        m_image.SetVHDEncInfo(&m_encInfo);
        const DWORD rc = m_image.Create(path.c_str(), VHD2_MODE_CREATE, &create, nullptr);
        if (rc != 0) return Fail(rc);
        // The session keeps its first failure, wherever it comes back.
        m_image.GatherWrites();
        m_open = true;
        m_ullSize = params.DiskSize;
        return TRUE;
    }
    BOOL Close() override {
        if (!m_open) return TRUE;
        // Cleared before the image is closed, so a close that fails is reported once and not tried
        // again, neither by a second call nor by the destructor.
        m_open = false;
        const DWORD rc = m_image.Close();
        return rc == 0 ? TRUE : Fail(rc);
    }
    BOOL Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) override {
        if (!m_open) return Fail(ERROR_INVALID_HANDLE);
        const DWORD rc = m_image.Seek(distance, newPosition, method);
        return rc == 0 ? TRUE : Fail(rc);
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* written) override {
        if (!m_open) return Fail(ERROR_INVALID_HANDLE);
        DWORD done = 0;
        const DWORD rc = m_image.Write(buffer, length, &done);
        // The bytes done count even when the call failed. With length 65536 and done 4096, written
        // and the counter get 4096 and the result is FALSE, with rc as the code, or 0xFFFFFFFF
        // when rc was 0.
        return EndWrite(length, done, written, rc == 0, rc);
    }
    BOOL GetSize(ULONGLONG* size) const override {
        if (!size) return FALSE;
        *size = m_ullSize;
        return TRUE;
    }
    void SetEncryptInfo(const ENC_INFO& info) override { m_encInfo = info; }
    void SetBackupDataSize(ULONGLONG bytes) override { m_image.SetExpectedDataSize(bytes); }
    void SetActivityLog(IEventMessage* log) override { m_image.SetEventMessage(log); }
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) override {
        return m_open ? m_image.SetMaxWriteThroughput(bytesPerSecond) : TRUE;
    }
    bool IsNative() const override { return true; }
    bool WritesThroughCache() const override { return m_open && m_image.IsBuffered(); }

private:
    CDynamicVHD2 m_image;
    ENC_INFO m_encInfo{};
    ULONGLONG m_ullSize = 0;
    bool m_open = false;
};

// The Microsoft VHD chain: a dynamic disk, or a differencing disk over its
// parent's file. It has no compression and no encryption.
class CVhdSessionDisk final : public CSessionDiskImage {
public:
    ~CVhdSessionDisk() override { Close(); }

    BOOL Create(const std::wstring& path, const SESSION_DISK_PARAMS& params) override {
        IMAGE_CREATE_REQUEST request{};
        request.Geometry = params.Geometry;
        request.Size = params.DiskSize;
        // Null asks for a dynamic disk, a path for a differencing one. The pointer is borrowed
        // from params, which outlives the Create call.
        request.ParentPath = params.ParentPath.empty() ? nullptr : params.ParentPath.c_str();
        m_image.SetActivityLog(m_pLog);
        m_image.SetPreAllocSize(m_ullBackupSize);
        if (!m_image.Create(path.c_str(), &request, 1)) {
            // The code is read first, so that nothing the close does can change what is reported.
            // The close is needed here because m_open is still false, and the destructor's Close
            // would therefore not reach the image.
            const DWORD rc = m_image.GetErrorCode();
            m_image.Close();
            return Fail(rc);
        }
        m_open = true;
        // A limit set before Create waits in m_ullThroughput until the image is open. 0, the
        // initial value, is not passed on.
        if (m_ullThroughput) m_image.SetMaxWriteThroughput(m_ullThroughput);
        return TRUE;
    }
    BOOL Close() override {
        if (!m_open) return TRUE;
        m_open = false;
        return m_image.Close() ? TRUE : Fail(m_image.GetErrorCode());
    }
    BOOL Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) override {
        if (!m_open) return Fail(ERROR_INVALID_HANDLE);
        return m_image.Seek(distance, newPosition, method) ? TRUE : Fail(m_image.GetErrorCode());
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* written) override {
        if (!m_open) return Fail(ERROR_INVALID_HANDLE);
        DWORD done = 0;
        const BOOL ok = m_image.Write(buffer, length, &done);
        return EndWrite(length, done, written, ok != FALSE, ok ? 0 : m_image.GetErrorCode());
    }
    BOOL GetSize(ULONGLONG* size) const override { return m_image.GetSize(size); }
    void SetEncryptInfo(const ENC_INFO&) override {}
    void SetBackupDataSize(ULONGLONG bytes) override {
        m_ullBackupSize = bytes;
        if (m_open) m_image.SetPreAllocSize(bytes);
    }
    void SetActivityLog(IEventMessage* log) override {
        m_pLog = log;
        m_image.SetActivityLog(log);
    }
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) override {
        m_ullThroughput = bytesPerSecond;
        return m_open ? m_image.SetMaxWriteThroughput(bytesPerSecond) : TRUE;
    }
    bool IsNative() const override { return false; }
    bool WritesThroughCache() const override { return m_open && m_image.WritesThroughCache(); }

private:
    CVHDImage m_image;
    IEventMessage* m_pLog = nullptr;  // not owned
    ULONGLONG m_ullBackupSize = 0;
    ULONGLONG m_ullThroughput = 0;
    bool m_open = false;
};

}  // namespace

std::unique_ptr<CSessionDiskImage> NewSessionDiskImage(bool native) {
    if (native) return std::unique_ptr<CSessionDiskImage>(new (std::nothrow) CNativeSessionDisk);
    return std::unique_ptr<CSessionDiskImage>(new (std::nothrow) CVhdSessionDisk);
}
