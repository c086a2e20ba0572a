/*
 * Reads and edits INI files as a list of text lines, so that lines an edit does not touch keep
 * their text and order. Readers load and parse the file without a lock, then search the lines.
 * Writers pass a change function to Modify, which locks, loads, applies the change and saves. The
 * in-memory variants use the same parser, search and edit steps on a caller's bytes, with no file
 * or lock.
 */
#include "Ini.h"

#include <cwctype>

#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// A parsed file: its lines without their line ends, and whether it must be written back as
// UTF-16LE.
struct IniText {
    bool unicode = false;
    std::vector<std::wstring> lines;
};

std::wstring ResolveFile(const std::wstring& file) {
    if (file.find_first_of(L"\\/") == std::wstring::npos) return L"C:\\Windows\\" + file;
    return file;
}

// A carriage return is removed from the end only; blanks and tabs go from both ends.
std::wstring TrimBlanks(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r')) --e;
    return s.substr(b, e - b);
}

// A file's content as lines, in the file's own encoding.
void Parse(const std::string& bytes, IniText* ini) {
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        ini->unicode = true;
        text = FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    } else {
        size_t skip = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        text = FromUtf8(std::string_view(bytes).substr(skip));
    }
    size_t start = 0;
    // Text after the last line feed counts as a line only when it is not empty: "a\r\nb" gives two
    // lines and "a\r\n" gives one, so loading and saving adds no blank line at the end.
    while (start <= text.size()) {
        size_t nl = text.find(L'\n', start);
        std::wstring line = text.substr(start, nl == std::wstring::npos ? std::wstring::npos : nl - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (nl == std::wstring::npos) {
            if (!line.empty()) ini->lines.push_back(line);
            break;
        }
        ini->lines.push_back(line);
        start = nl + 1;
    }
}

DWORD Load(const std::wstring& file, IniText* ini) {
    std::string bytes;
    DWORD rc = ReadWholeFile(file, &bytes);
    if (rc) return rc;
    Parse(bytes, ini);
    return ERROR_SUCCESS;
}

// Each line is ended with CR LF, so a file with bare line feeds is converted by its first change.
std::string BytesOf(const IniText& ini) {
    std::wstring text;
    for (const auto& l : ini.lines) text += l + L"\r\n";
    return ini.unicode ? std::string("\xFF\xFE", 2) + ToUtf16LeBytes(text) : ToUtf8(text);
}

DWORD Save(const std::wstring& file, const IniText& ini) { return WriteFileAtomic(file, BytesOf(ini)); }

// "[name]" -> name; false for other lines.
bool SectionName(const std::wstring& line, std::wstring* name) {
    // Text after the first closing bracket is ignored: "[ a ] x" names the section "a".
    const std::wstring t = TrimBlanks(line);
    if (t.size() < 2 || t[0] != L'[') return false;
    const size_t close = t.find(L']');
    if (close == std::wstring::npos) return false;
    *name = TrimBlanks(t.substr(1, close - 1));
    return true;
}

// "key=value" -> key, value; false for other lines.
bool KeyValue(const std::wstring& line, std::wstring* key, std::wstring* value) {
    // The first equals sign separates, so "a = b=c" gives "a" and "b=c".
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) return false;
    *key = TrimBlanks(line.substr(0, eq));
    std::wstring v = TrimBlanks(line.substr(eq + 1));
    // One pair of matching quotes is removed after trimming, so blanks inside the quotes survive.
    // The size test keeps a lone quote from being taken as both ends of a pair.
    if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
}

// Line range [begin, end) of a section's body; begin = header index. False when missing.
bool FindSection(const IniText& ini, const std::wstring& section, size_t* header, size_t* end) {
    // The first section with the name wins; a later one of the same name is not seen. For the
    // lines "[a]", "x=1", "[b]", looking for "a" gives header 0 and end 2, so the body starts at
    // header + 1 and may be empty. The outputs are set only when the result is true.
    std::wstring name;
    for (size_t i = 0; i < ini.lines.size(); ++i) {
        if (SectionName(ini.lines[i], &name) && EqualsNoCase(name, section)) {
            size_t j = i + 1;
            std::wstring other;
            while (j < ini.lines.size() && !SectionName(ini.lines[j], &other)) ++j;
            *header = i;
            *end = j;
            return true;
        }
    }
    return false;
}

// Runs a change of the file under the file's machine-wide lock.
template <typename Fn>
DWORD Modify(const std::wstring& rawFile, Fn change) {
    const std::wstring file = ResolveFile(rawFile);
    std::string host;
    DWORD rc = MapPath(file, &host);
    if (rc) return rc;
    std::unique_ptr<NamedMutex> lock;
    // The lock's name comes from the mapped host path in upper case, so spellings that differ only
    // in case share one lock.
    rc = NamedMutex::Create(L"Global\\NoxIni:" + ToUpper(FromUtf8(host)), false, &lock);
    if (rc) return rc;
    const DWORD w = lock->Wait(30000);
    // An abandoned mutex still belongs to this caller: its last holder ended without releasing it.
    // The file is replaced as a whole, so it holds either the old or the new content and can be
    // used.
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return ERROR_TIMEOUT;
    IniText ini;
    // Loaded only once the lock is held; a copy read earlier could miss another writer's change
    // and undo it on saving.
    rc = Load(file, &ini);
    // A missing file counts as empty, so the first write creates it. Other read errors skip the
    // change and the save, since saving then would replace content that could not be read.
    if (rc == ERROR_FILE_NOT_FOUND) {
        rc = ERROR_SUCCESS;
        ini = IniText();
    }
    if (rc == ERROR_SUCCESS) {
        // The change function returns false when it altered nothing; the file is then left alone
        // and the call still succeeds.
        bool changed = change(ini);
        if (changed) rc = Save(file, ini);
    }
    lock->Release();
    return rc;
}

}  // namespace

namespace {

// The value of section/key in loaded text, or the default.
std::wstring ValueOf(const IniText& ini, const std::wstring& section, const std::wstring& key,
                     const std::wstring& defaultValue) {
    size_t h, e;
    if (FindSection(ini, section, &h, &e)) {
        std::wstring k, v;
        // The first entry with the key wins; the search starts below the header and stops before
        // the next section.
        for (size_t i = h + 1; i < e; ++i)
            if (KeyValue(ini.lines[i], &k, &v) && EqualsNoCase(k, key)) return v;
    }
    std::wstring d = defaultValue;
    while (!d.empty() && d.back() == L' ') d.pop_back();
    return d;
}

}  // namespace

std::wstring GetPrivateProfileString(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& defaultValue, const std::wstring& file) {
    IniText ini;
    (void)Load(ResolveFile(file), &ini);  // an unreadable file has no values
    return ValueOf(ini, section, key, defaultValue);
}

std::wstring GetProfileStringOfBytes(const std::string& bytes, const std::wstring& section, const std::wstring& key,
                                     const std::wstring& defaultValue) {
    IniText ini;
    Parse(bytes, &ini);
    return ValueOf(ini, section, key, defaultValue);
}

UINT GetPrivateProfileInt(const std::wstring& section, const std::wstring& key, INT defaultValue,
                          const std::wstring& file) {
    // An empty default makes a missing entry and an empty value look alike; both give the caller's
    // default.
    const std::wstring v = GetPrivateProfileString(section, key, std::wstring(), file);
    if (v.empty()) return static_cast<UINT>(defaultValue);
    size_t i = 0;
    bool neg = false;
    if (v[i] == L'-' || v[i] == L'+') neg = v[i++] == L'-';
    uint64_t n = 0;
    bool any = false;
    while (i < v.size() && iswdigit(v[i])) {
        n = n * 10 + static_cast<uint64_t>(v[i++] - L'0');
        // Limiting the number after each digit keeps the next multiplication within 64 bits
        // however long the value is.
        if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
        any = true;
    }
    // A value that does not start with a number gives 0, not the default; "12abc" gives 12.
    if (!any) return 0;
    const uint32_t r = static_cast<uint32_t>(n);
    // A negative number is returned as its two's complement: "-5" gives 0xFFFFFFFB, which a caller
    // may cast back to INT.
    return neg ? static_cast<UINT>(0u - r) : r;
}

std::vector<std::wstring> GetPrivateProfileSectionNames(const std::wstring& file) {
    std::vector<std::wstring> out;
    IniText ini;
    if (Load(ResolveFile(file), &ini) != ERROR_SUCCESS) return out;
    std::wstring name;
    // Names come in file order, and a section that occurs twice is listed twice.
    for (const auto& l : ini.lines)
        if (SectionName(l, &name)) out.push_back(name);
    return out;
}

namespace {

// The key and value of each entry of a section, in file order.
std::vector<std::pair<std::wstring, std::wstring>> SectionEntries(const std::wstring& section,
                                                                  const std::wstring& file) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    IniText ini;
    size_t h, e;
    // The load is tested first, so the section is searched only in a file that was read. An
    // unreadable file and a missing section both give an empty list.
    if (Load(ResolveFile(file), &ini) != ERROR_SUCCESS || !FindSection(ini, section, &h, &e)) return out;
    std::wstring k, v;
    for (size_t i = h + 1; i < e; ++i)
        if (KeyValue(ini.lines[i], &k, &v)) out.emplace_back(k, v);
    return out;
}

}  // namespace

std::vector<std::wstring> GetPrivateProfileKeys(const std::wstring& section, const std::wstring& file) {
    std::vector<std::wstring> out;
    for (const auto& [k, v] : SectionEntries(section, file)) out.push_back(k);
    return out;
}

std::vector<std::wstring> GetPrivateProfileSection(const std::wstring& section, const std::wstring& file) {
    std::vector<std::wstring> out;
    // Rebuilt from the parsed parts, so the line 'a = "b"' comes back as "a=b", and lines without
    // an equals sign are left out.
    for (const auto& [k, v] : SectionEntries(section, file)) out.push_back(k + L"=" + v);
    return out;
}

namespace {

// Refuses text that would read back differently: an equals sign in a key would move the split, a
// closing bracket would cut the section name short, and a line break would start a line of its
// own.
bool ValidEntry(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    return !section.empty() && !key.empty() && key.find(L'=') == std::wstring::npos &&
           key.find_first_of(L"\r\n") == std::wstring::npos && value.find_first_of(L"\r\n") == std::wstring::npos &&
           section.find_first_of(L"]\r\n") == std::wstring::npos;
}

// Sets one value in the loaded text (adding the section and key when missing).
void SetValue(IniText& ini, const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    const std::wstring line = key + L"=" + value;
    size_t h, e;
    if (!FindSection(ini, section, &h, &e)) {
        ini.lines.push_back(L"[" + section + L"]");
        ini.lines.push_back(line);
        return;
    }
    std::wstring k, v;
    // Tracks the last line that is not blank, so a new key goes before the blank lines that
    // separate sections. With "[a]", "x=1", "", "[b]", a new key in "a" is inserted at index 2. In
    // an empty section it follows the header.
    size_t lastEntry = h;
    for (size_t i = h + 1; i < e; ++i) {
        if (KeyValue(ini.lines[i], &k, &v) && EqualsNoCase(k, key)) {
            // The whole line is replaced, so the key takes the caller's spelling and the old
            // spacing and quotes go.
            ini.lines[i] = line;
            return;
        }
        if (!TrimBlanks(ini.lines[i]).empty()) lastEntry = i;
    }
    ini.lines.insert(ini.lines.begin() + static_cast<long>(lastEntry + 1), line);
}

}  // namespace

DWORD WritePrivateProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                                const std::wstring& file) {
    // Checked before Modify, so a refused entry neither waits for the lock nor touches the file.
    if (!ValidEntry(section, key, value)) return ERROR_INVALID_PARAMETER;
    return Modify(file, [&](IniText& ini) {
        SetValue(ini, section, key, value);
        return true;
    });
}

DWORD SetProfileStringInBytes(std::string* bytes, const std::wstring& section, const std::wstring& key,
                              const std::wstring& value) {
    if (!bytes || !ValidEntry(section, key, value)) return ERROR_INVALID_PARAMETER;
    IniText ini;
    Parse(*bytes, &ini);
    SetValue(ini, section, key, value);
    *bytes = BytesOf(ini);
    return ERROR_SUCCESS;
}

DWORD WritePrivateProfileValues(const std::vector<IniValue>& values, const std::wstring& file) {
    // The whole list is checked before the first change, so one bad entry leaves the file as it
    // was.
    for (const IniValue& v : values)
        if (!ValidEntry(v.section, v.key, v.value)) return ERROR_INVALID_PARAMETER;
    return Modify(file, [&](IniText& ini) {
        // Applied in order to the same lines; when a key is given twice, the later value stands.
        for (const IniValue& v : values) SetValue(ini, v.section, v.key, v.value);
        return true;
    });
}

DWORD DeletePrivateProfileKey(const std::wstring& section, const std::wstring& key, const std::wstring& file) {
    return Modify(file, [&](IniText& ini) {
        size_t h, e;
        // A missing section or key is no error: nothing is written and the call returns success.
        if (!FindSection(ini, section, &h, &e)) return false;
        std::wstring k, v;
        for (size_t i = h + 1; i < e; ++i) {
            if (KeyValue(ini.lines[i], &k, &v) && EqualsNoCase(k, key)) {
                // Only the first matching entry goes; a later duplicate then becomes the value
                // that readers find.
                ini.lines.erase(ini.lines.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    });
}

DWORD DeletePrivateProfileSection(const std::wstring& section, const std::wstring& file) {
    return Modify(file, [&](IniText& ini) {
        size_t h, e;
        if (!FindSection(ini, section, &h, &e)) return false;
        // Removes the header and everything up to the next header, including blank lines and lines
        // that are no entries.
        ini.lines.erase(ini.lines.begin() + static_cast<long>(h), ini.lines.begin() + static_cast<long>(e));
        return true;
    });
}

DWORD WritePrivateProfileSection(const std::wstring& section, const std::vector<std::wstring>& lines,
                                 const std::wstring& file) {
    // A line break inside an element would turn it into several lines, and one of those could
    // start another section.
    for (const auto& l : lines)
        if (l.find_first_of(L"\r\n") != std::wstring::npos) return ERROR_INVALID_PARAMETER;
    return Modify(file, [&](IniText& ini) {
        size_t h, e;
        if (!FindSection(ini, section, &h, &e)) {
            ini.lines.push_back(L"[" + section + L"]");
            ini.lines.insert(ini.lines.end(), lines.begin(), lines.end());
            return true;
        }
        // The header line stays, with its own spelling. Erasing below it leaves its index valid,
        // so the new lines go in at the same position.
        ini.lines.erase(ini.lines.begin() + static_cast<long>(h + 1), ini.lines.begin() + static_cast<long>(e));
        ini.lines.insert(ini.lines.begin() + static_cast<long>(h + 1), lines.begin(), lines.end());
        return true;
    });
}

}  // namespace plat
