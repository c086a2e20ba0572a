// A 2 MiB staging buffer in front of a file handle: turns a stream of small
// reads or writes into whole-buffer transfers and sector-padded last writes,
// so a file opened without system buffering sees only large aligned requests.
// It only moves forward from where the handle stood; it has no seek.
#pragma once

#include "FileIo/AlignedBuffer.h"
#include "FileIo/QxFile.h"

class CCachedFile {
public:
    static constexpr DWORD kBufferSize = 2097152;

    // native: the handle stands for a native Windows handle (one opened without
    // emulation); both kinds are read and written through the same calls here.
    // The sector size is that of the volume holding path (512 when unknown).
    CCachedFile(const wchar_t* path, HQXFILE file, BOOL readMode, BOOL native);
    // Flushes pending bytes (write mode) and frees the buffer.
    ~CCachedFile();
    CCachedFile(const CCachedFile&) = delete;
    CCachedFile& operator=(const CCachedFile&) = delete;

    bool IsValid() const { return m_buffer.Data() != nullptr; }
    // Appends through the buffer. *written counts every byte taken. 0 on a
    // failed write (the last error is set) or in read mode.
    BOOL Write(const void* data, DWORD length, DWORD* written);
    // Reads through the buffer. *read counts the bytes delivered, fewer than
    // length only at the end of the file. 0 on a failed read or in write mode.
    BOOL Read(void* buffer, DWORD length, DWORD* read);
    // Writes the pending bytes rounded up to a whole sector (zero padding);
    // *padding gets the bytes written beyond the data. Nonzero on success.
    BOOL Flush(DWORD* padding);
    // Flushes and releases the buffer; later calls fail.
    BOOL Close();

    DWORD SectorSize() const { return m_ulSectorSize; }

private:
    BOOL WriteBuffer(DWORD length);

    DWORD m_ulSectorSize = 512;
    HQXFILE m_hFile;
    CAlignedBuffer m_buffer;
    DWORD m_ulPosition = 0;  // pending bytes (write mode) or read cursor (read mode)
    DWORD m_ulBufferSize = kBufferSize;
    BOOL m_bReadMode;
    BOOL m_bNative;
    DWORD m_ulValid = 0;  // read mode: bytes of the buffer that came from the file
};
