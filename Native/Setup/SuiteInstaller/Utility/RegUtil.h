// Registry operations the patch's registry operations and settings need.
// Keys opened here are closed before returning. A mask without a view flag
// works in the 32-bit view, as a 32-bit program on 64-bit Windows does.
#pragma once

#include <string>

#include "Registry.h"

// The access mask a 32-bit program's call carries: on 64-bit Windows a mask
// without a view flag reaches the 32-bit view.
DWORD InstallerView(DWORD access);

class CRegUtil {
public:
    virtual ~CRegUtil() = default;
    static LSTATUS CreateKey(HKEY root, const std::wstring& path, DWORD access);
    static LSTATUS DeleteKeyTree(HKEY root, const std::wstring& path, bool view64);
    // Copies the whole tree below source into target, as source was when the
    // copy began (a target inside the source is not copied into itself). 0,
    // or the first failure met while the copy went on.
    static LSTATUS CopyKey(HKEY source, DWORD sourceAccess, HKEY target, DWORD targetAccess);
    static LSTATUS CopyValue(HKEY source, HKEY target, const wchar_t* name, const wchar_t* newName);
    static LSTATUS QueryValue(DWORD access, const std::wstring& text, HKEY root, BYTE* data, DWORD* size);
    static LSTATUS DeleteKeyInView(HKEY root, const std::wstring& path, DWORD access);
};
