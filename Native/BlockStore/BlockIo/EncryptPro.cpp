/*
 * Runs encryption and decryption through cipher objects held in one map under (algorithm, type)
 * keys. Init fills the parameter record, makes an object from it and marks its key as current;
 * Encrypt and GetBlockSize look that key up, while Decrypt takes its pair from the caller and
 * makes a missing object from a copy of the record. Both data paths end in RunCipher. m_lock is
 * held shared for lookups and cipher passes, and exclusively wherever the map changes.
 */
#include "EncryptPro.h"

#include <mutex>
#include <new>

#include "Log/LogStream.h"
#include "Text.h"

namespace {

// A trace line in the located form at level 2.
#define ENC_TRACE(function) CLogStream(function, __LINE__, 0, kLogInfo).Located()

CLogFormat PointerFormat() { return CLogFormat{"%016I64X"}; }
unsigned long long Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// One pass of the wrapper over src (encrypt, else decrypt) into dest, whose
// room *destLen gives; the missing wrapper, bad arguments and a failed pass
// are traced under fn. 0 or 1.
DWORD RunCipher(ICryptoWrapperInterface* wrapper, bool encrypt, const char* fn, const BYTE* src, DWORD length,
                BYTE* dest, DWORD* destLen) {
    // Find gives null for a pair without a cipher object, so callers pass its result on unchecked.
    if (!wrapper) {
        ENC_TRACE(fn) << (encrypt ? "Encrypt wrapper not init!" : "Decrypt wrapper not init!");
        return 1;
    }
    // A null destLen counts as zero capacity and is turned away by the next check, before the
    // wrapper could be handed the pointer.
    const DWORD capacity = destLen ? *destLen : 0;
    if (!src || !dest || length == 0 || capacity == 0) {
        ENC_TRACE(fn) << (encrypt ? "Invalid encrypt parameter :" : "Invalid decrypt parameter :") << PointerFormat()
                      << Address(src) << "|" << PointerFormat() << Address(dest) << "|" << length << "|" << capacity;
        return 1;
    }
    const LONG result = encrypt ? wrapper->EncryptData(src, length, dest, destLen, 0)
                                : wrapper->DecryptData(src, length, dest, destLen, 0);
    if (result != CRYPTO_S_OK) {
        ENC_TRACE(fn) << (encrypt ? "Failed to encrypt data! return :" : "Failed to decrypt data! return :")
                      << static_cast<int>(result);
        return 1;
    }
    return 0;
}

}  // namespace

// The map holds raw pointers, which its own destructor would not release.
CEncryptPro::~CEncryptPro() { Release(); }

// Takes no lock itself, as std::shared_mutex must not be locked twice by one thread. It uses find,
// not operator[], because an insertion under a shared lock would be a data race.
ICryptoWrapperInterface* CEncryptPro::Find(DWORD key) const {
    auto it = m_mapWrappers.find(key);
    return it == m_mapWrappers.end() ? nullptr : it->second;
}

size_t CEncryptPro::CipherCount() const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_mapWrappers.size();
}

DWORD CEncryptPro::Init(const ENC_INFO& settings, const wchar_t* extra) {
    static const char* const kFn = "CEncryptPro::Init";
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (!m_pParam) {
        m_pParam.reset(new (std::nothrow) CCryptoParam());
        if (!m_pParam) {
            ENC_TRACE(kFn) << "Memory allocation exception!";
            ENC_TRACE(kFn) << "Failed to init encryption wrapper instance!";
            return 1;
        }
    }
    if (settings.usEncType > 256) ENC_TRACE(kFn) << "Invalid encrypt type or algorithm type!";

    m_pParam->m_dwParam[0] = settings.usEncType;
    m_pParam->m_dwParam[1] = 1;
    m_pParam->m_dwParam[2] = 1;
    m_pParam->m_dwParam[3] = settings.ucEncAlg;
    // The field may lack its terminator: never read past its 24 units.
    m_pParam->m_strPassPhrase = plat::FromU16Field(settings.wszPassword, 24) + (extra ? extra : L"");

    // The new object is made before the old one is released, so a failure here leaves the map and
    // the current key as they were.
    ICryptoWrapperInterface* wrapper = ICryptoWrapFactory::CryptoWrapInstance(*m_pParam, true, nullptr);
    if (!wrapper) {
        ENC_TRACE(kFn) << "Failed to init encryption wrapper instance!";
        return 1;
    }
    // Type 2 with algorithm 3 gives (3 << 16) | 2 = 196610; a 16-bit type cannot reach into the
    // algorithm's half.
    const DWORD key = EncCipherKey(settings.usEncType, settings.ucEncAlg);
    // For a new pair operator[] inserts a null slot, hence the test before the release.
    ICryptoWrapperInterface*& slot = m_mapWrappers[key];
    if (slot) ICryptoWrapFactory::ReleaseCryptoWrapInstance(&slot);
    slot = wrapper;
    m_dwCurrentKey = key;
    return 0;
}

DWORD CEncryptPro::Encrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen) {
    static const char* const kFn = "CEncryptPro::Encrypt";
    // Held through the whole pass: Init and Release need the lock exclusively, so they cannot
    // release the object while it is in use.
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return RunCipher(Find(m_dwCurrentKey), true, kFn, src, length, dest, destLen);
}

DWORD CEncryptPro::Decrypt(const BYTE* src, DWORD length, BYTE* dest, DWORD* destLen, DWORD encType, DWORD algorithm) {
    static const char* const kFn = "CEncryptPro::Decrypt";
    const DWORD key = EncCipherKey(encType, algorithm);
    ICryptoWrapperInterface* wrapper = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        wrapper = Find(key);
    }
    if (!wrapper) {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        // Looked up again because another thread may have added the pair between the two locks; a
        // second object would overwrite the first pointer and leak it.
        wrapper = Find(key);
        if (!wrapper) {
            if (!m_pParam) {
                ENC_TRACE(kFn) << "Decrypt wrapper not init!";
                return 1;
            }
            // Changing a copy keeps the record at Init's settings, and m_dwCurrentKey is left
            // alone, so Encrypt goes on with its own pair.
            CCryptoParam param = *m_pParam;
            param.m_dwParam[0] = encType;
            param.m_dwParam[3] = algorithm;
            wrapper = ICryptoWrapFactory::CryptoWrapInstance(param, true, nullptr);
            if (!wrapper) {
                ENC_TRACE(kFn) << "Can't create decrypt wrapper!";
                return 1;
            }
            m_mapWrappers[key] = wrapper;
        }
    }
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return RunCipher(Find(key), false, kFn, src, length, dest, destLen);  // Init may have replaced it meanwhile
}

DWORD CEncryptPro::GetBlockSize() {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    ICryptoWrapperInterface* wrapper = Find(m_dwCurrentKey);
    if (!wrapper) return 0;
    DWORD blockSize = 0;
    if (wrapper->GetAlgorithmBlockSize(&blockSize, m_dwCurrentKey) != CRYPTO_S_OK) return 0;
    return blockSize;
}

void CEncryptPro::Release() {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    // The parameter record and current key stay, so a later Decrypt can make its object anew.
    for (auto& entry : m_mapWrappers) ICryptoWrapFactory::ReleaseCryptoWrapInstance(&entry.second);
    m_mapWrappers.clear();
}
