/*
 * Adapts the CVHDObject interface to one CVHDImage member, which holds the state and does the I/O;
 * only Create and GetGeometry translate arguments or results.
 */
#include "Store/VHDObject.h"

#include <new>

#include "Vhd/VHDImage.h"

namespace {

class CVHDObjectImpl final : public CVHDObject {
public:
    BOOL Create(const wchar_t* path, const DISK_GEOMETRY* geometry, ULONGLONG size, const wchar_t* parentPath,
                DWORD mode) override {
        IMAGE_CREATE_REQUEST request{};
        if (geometry) request.Geometry = *geometry;
        request.Size = size;
        request.ParentPath = parentPath && *parentPath ? parentPath : nullptr;
        // Mode 1 without a geometry passes no request, so size and parentPath are dropped; other
        // modes without one send a zeroed geometry.
        return m_image.Create(path, mode == 1 && !geometry ? nullptr : &request, mode);
    }
    BOOL Close() override { return m_image.Close(); }
    BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) override {
        return m_image.Seek(offset, newPosition, origin);
    }
    BOOL Read(void* buffer, DWORD length, DWORD* read) override { return m_image.Read(buffer, length, read); }
    BOOL Write(const void* buffer, DWORD length, DWORD* written) override {
        return m_image.Write(buffer, length, written);
    }
    BOOL GetGeometry(DISK_GEOMETRY* geometry) override {
        CVirtualHardDisk* top = m_image.GetDisk(0);
        // With no disk 0 in the image the call fails and leaves the caller's structure untouched.
        if (!geometry || !top) return FALSE;
        // For example, 0x03FF103F gives 63 sectors per track, 16 heads and 1023 cylinders.
        const DWORD chs = top->GetFooter()->DiskGeometry;  // spt, heads, cylinders (low, high)
        *geometry = DISK_GEOMETRY{};
        geometry->SectorsPerTrack = chs & 0xFF;
        geometry->TracksPerCylinder = (chs >> 8) & 0xFF;
        geometry->Cylinders = chs >> 16;
        geometry->MediaType = 12;  // fixed media
        geometry->BytesPerSector = 512;
        return TRUE;
    }
    BOOL GetSize(ULONGLONG* size) override { return m_image.GetSize(size); }
    void Destroy() override { delete this; }

private:
    // Private, so no instance can live on the stack, where the delete in Destroy would be invalid.
    ~CVHDObjectImpl() = default;
    CVHDImage m_image;
};

}  // namespace

CVHDObject* NewVHDObject() { return new (std::nothrow) CVHDObjectImpl; }
