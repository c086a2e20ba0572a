// Encryption information and validation of the native image object: the
// caller's encryption settings, the set-up of the worker pool's cipher, and
// the validation block that lets an open refuse a wrong pass phrase before a
// single block is read or written.
#include <cstring>

#include "Image/DynamicVHD2.h"
#include "Log/LogStream.h"
#include "Vhd/VhdHelpers.h"

namespace {

// The pass phrase suffix: the header's Magic and its fixed field at 2417, each
// read as UTF-16 units up to its first zero unit. Every writer and reader of
// native images builds it the same way, so the cipher sees the same text.
std::wstring PassPhraseSuffix(const VHD2_HEADER& header) {
    VHD2_HEADER fixed;
    const VHD2_HEADER* source = &header;
    if (!header.HasMagic()) {
        // A header not yet filled in: its fixed fields will hold these values.
        fixed.Clear();
        fixed.SetMagic();
        fixed.Put<DWORD>(vhd2hdr::kFixed2417, VHD2_FIXED_2417);
        source = &fixed;
    }
    std::wstring suffix;
    const auto addUnits = [&](size_t offset, size_t bytes) {
        for (size_t i = 0; i + 2 <= bytes; i += 2) {
            char16_t unit;
            std::memcpy(&unit, source->bytes + offset + i, sizeof(unit));
            if (unit == 0) break;
            suffix.push_back(static_cast<wchar_t>(unit));
        }
    };
    addUnits(vhd2hdr::kMagic, sizeof(VHD2_MAGIC));
    addUnits(vhd2hdr::kFixed2417, sizeof(DWORD));
    return suffix;
}

}  // namespace

BOOL CDynamicVHD2::SetVHDEncInfo(const ENC_INFO* pEncInfo) {
    if (!pEncInfo) {
        std::memset(&m_stEncInfo, 0, sizeof(m_stEncInfo));
        return FALSE;
    }
    std::memcpy(&m_stEncInfo, pEncInfo, sizeof(m_stEncInfo));
    return TRUE;
}

DWORD CDynamicVHD2::InitEncrypt() {
    if (m_vtDiskList.empty()) {
        if (m_bEncInitialized || m_stEncInfo.usEncType == 0) return 0;
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << "VHD not openned!";
        return VHD2_ERR_MAGIC;
    }
    // Raw access moves an encrypted chain's blocks as they are stored.
    if (m_vtDiskList[0].hdr.EncType() != 0 && m_bRawAccess) return 0;
    if (m_bEncInitialized || m_stEncInfo.usEncType == 0) return 0;

    const std::wstring suffix = PassPhraseSuffix(m_vtDiskList[0].hdr);
    if (!m_pEncCompressor->InitEnc(m_stEncInfo, suffix.c_str())) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
            << "Failed to Init encrypt proxy :" << static_cast<DWORD>(m_stEncInfo.usEncType)
            << static_cast<DWORD>(m_stEncInfo.ucEncAlg);
        return VHD2_ERR_ENCRYPTION;
    }
    m_bEncInitialized = 1;

    for (const VHD2_DISK_ENTRY& entry : m_vtDiskList) {
        if (!CheckEncInfo(&entry.hdr)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
                << "Check Enc Info Failed, VHD:" << entry.strImagePath;
            return VHD2_ERR_ENCRYPTION;
        }
    }
    m_bEncryptOn = 1;
    return 0;
}

BOOL CDynamicVHD2::CheckEncInfo(const VHD2_HEADER* pHeader) {
    if (!pHeader) return FALSE;
    if (pHeader->EncInfoWritten() == 0 || m_stEncInfo.usEncType == 0) return TRUE;
    if (pHeader->EncType() != m_stEncInfo.usEncType) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
            << "Invalid Enc Type: " << static_cast<DWORD>(pHeader->EncType()) << "|"
            << static_cast<DWORD>(m_stEncInfo.usEncType);
        return FALSE;
    }
    if (pHeader->EncAlgorithm() != m_stEncInfo.ucEncAlg) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located()
            << "Invalid Algorithm Type: " << static_cast<DWORD>(pHeader->EncAlgorithm()) << "|"
            << static_cast<DWORD>(m_stEncInfo.ucEncAlg);
        return FALSE;
    }
    BYTE plain[VHD2_ENC_VALIDATION_SIZE] = {};
    DWORD plainLength = sizeof(plain);
    if (!m_pEncCompressor->RawDecrypt(pHeader->EncValidation(), VHD2_ENC_VALIDATION_SIZE, plain, &plainLength,
                                      m_stEncInfo.usEncType, m_stEncInfo.ucEncAlg)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << "Decrypt validation data failed!";
        return FALSE;
    }
    DWORD stored;
    std::memcpy(&stored, plain + VHD2_ENC_VALIDATION_DATA, sizeof(stored));
    if (CalcChecksum(plain, VHD2_ENC_VALIDATION_DATA) != stored) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << "Enc validation data check sum error!";
        return FALSE;
    }
    return TRUE;
}

BOOL CDynamicVHD2::WriteEncInfo(VHD2_HEADER* pHeader) {
    if (m_bRawAccess) return TRUE;
    if (!pHeader || m_stEncInfo.usEncType == 0) return FALSE;
    pHeader->SetEncType(m_stEncInfo.usEncType);
    pHeader->SetEncAlgorithm(m_stEncInfo.ucEncAlg);

    // The 252 bytes come from the header as it stands; the block they go into
    // overlaps them, so they are taken whole before anything is written.
    BYTE block[VHD2_ENC_VALIDATION_SIZE];
    std::memcpy(block, pHeader->bytes, VHD2_ENC_VALIDATION_DATA);
    const DWORD sum = CalcChecksum(block, VHD2_ENC_VALIDATION_DATA);
    std::memcpy(block + VHD2_ENC_VALIDATION_DATA, &sum, sizeof(sum));

    BYTE cipher[VHD2_ENC_VALIDATION_SIZE];
    DWORD cipherLength = sizeof(cipher);
    if (!m_pEncCompressor->RawEncrypt(block, VHD2_ENC_VALIDATION_SIZE, cipher, &cipherLength) ||
        cipherLength != VHD2_ENC_VALIDATION_SIZE) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo).Located() << "Encrypt validation data failed!";
        return FALSE;
    }
    std::memcpy(pHeader->EncValidation(), cipher, VHD2_ENC_VALIDATION_SIZE);
    pHeader->SetEncInfoWritten(1);
    return TRUE;
}
