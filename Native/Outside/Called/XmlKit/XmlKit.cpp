/*
 * Converts binary records to XML text and back, guided by two XML resources that the caller's
 * module function supplies: a layout of structures and a set of rules for arrays, name lists and
 * variant members. Both directions load the same Description; Writer then walks the record along
 * the layout, while Reader walks the text and builds the record in blocks owned by a Handle. That
 * handle is passed to XmlKitGetStructBuffer for the record and finally to XmlKitReleaseStruct.
 * Inner code reports errors by throwing Failure, which the guard around each export turns into a
 * return code and a text kept per thread.
 */
#include "XmlKit.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Crypto.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

#define XMLKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace plat::xml;

// A pointer field in the layout must have exactly this size, so a description fits only hosts with
// the same pointer width.
constexpr size_t kPointerSize = sizeof(void*);
// Limits the recursion in both directions. A record whose pointers form a cycle would otherwise be
// followed without end.
constexpr int kMaxDepth = 16;
constexpr uint64_t kMaxElements = 1u << 20;  // members of one array, names of one list
constexpr uint64_t kMaxFileSize = 16u << 20;

// Kept per thread, so one thread's failure does not replace another's text. Success does not clear
// it, so it is meaningful only right after a failure that set it.
thread_local std::wstring t_lastError;

// A failure with its code and text; caught at the exports.
struct Failure : std::exception {
    Failure(int c, std::wstring t) : code(c), text(std::move(t)) {}
    const char* what() const noexcept override { return "XmlKit failure"; }
    int code;
    std::wstring text;
};
// Being noreturn, it may end functions that return a value, as in AsStruct.
[[noreturn]] void Fail(int code, const std::wstring& text) { throw Failure(code, text); }

// One field of a structure, with size and offset in bytes. The type is the layout's own spelling:
// a scalar name, "uchar[...]", a name ending in "*", or the name of an embedded structure.
struct Item {
    std::string name;
    size_t size = 0;
    size_t offset = 0;
    std::string type;
};

// The items keep the order of the layout, and Writer emits its elements in that order. Find
// compares names exactly, including case.
struct StructDesc {
    std::string name;
    size_t size = 0;
    std::vector<Item> items;
    const Item* Find(const std::string& field) const {
        for (const Item& i : items)
            if (i.name == field) return &i;
        return nullptr;
    }
};

// The meaning of ref depends on the type. For an array rule it is "Root.Field" and names a field
// of the outermost record; for RelocateStructName it is a plain field of the array member itself.
// num names the field that holds the count, and refvalue is compared as decimal text.
struct Rule {
    std::string type, structname, num, ref, refvalue;
};

struct Description {
    std::map<std::string, StructDesc> structs;
    // A second rule for the same field replaces the first.
    std::map<std::string, std::map<std::string, Rule>> fieldRules;  // structure -> field -> rule
    // Several relocations may apply to one structure; Writer takes the first whose value matches.
    std::map<std::string, std::vector<Rule>> relocations;           // structure -> its relocations

    const StructDesc& Struct(const std::string& name) const {
        auto it = structs.find(name);
        if (it == structs.end())
            Fail(kXmlKitBadDescription, L"no description of the structure " + plat::FromUtf8(name));
        return it->second;
    }
    // Returns null when the field has no rule, which is normal for plain fields.
    const Rule* FieldRule(const std::string& s, const std::string& field) const {
        auto it = fieldRules.find(s);
        if (it == fieldRules.end()) return nullptr;
        auto r = it->second.find(field);
        return r == it->second.end() ? nullptr : &r->second;
    }
};

std::string Attr(const xmlNode* n, const char* name) { return plat::ToUtf8(GetAttribute(n, name)); }

size_t ParseSize(const std::string& text) {
    // Nine digits at most, so the value stays below 1,000,000,000 and sums of an offset and a size
    // cannot overflow.
    if (text.empty() || text.size() > 9) Fail(kXmlKitBadDescription, L"bad size or offset in the description");
    size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') Fail(kXmlKitBadDescription, L"bad size or offset in the description");
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
}

// Returns null for anything that does not parse as a document; callers turn that into their own
// error.
DocPtr ParseText(const std::string& utf8) {
    ParseSettings settings;
    settings.encoding = "UTF-8";
    // The text is already UTF-8 here, while its declaration may still say UTF-16, so the declared
    // encoding must be ignored. Dropping blank nodes removes the indentation that the export adds.
    settings.extraOptions = XML_PARSE_IGNORE_ENC | XML_PARSE_NOBLANKS;
    SafeParser parser;
    DocPtr doc;
    if (parser.Parse(utf8, settings, &doc) != ParseResult::kDocument) return nullptr;
    return doc;
}

// The size a scalar type must have; 0 for types that are not scalars.
size_t ScalarSize(const std::string& type) {
    // These widths belong to the record format, not to the compiler: "long" and "ulong" have 4
    // bytes even where a C long has 8.
    if (type == "ulong" || type == "long" || type == "int" || type == "uint") return 4;
    if (type == "ushort") return 2;
    if (type == "uchar") return 1;
    if (type == "int64") return 8;
    return 0;
}
bool IsSigned(const std::string& type) { return type == "long" || type == "int" || type == "int64"; }
// Recognises only the form. The number of bytes is taken from the item's size, not from the number
// in the brackets.
bool IsByteArray(const std::string& type) { return type.rfind("uchar[", 0) == 0 && type.back() == ']'; }
bool IsPointer(const std::string& type) { return !type.empty() && type.back() == '*'; }

// Checks sizes, offsets and types while loading, because the conversion relies on them when it
// copies bytes. References to structures are resolved only on use, so a missing one fails during
// the conversion.
Description LoadDescription(XmlKitResourceFn module, DWORD layoutId, DWORD ruleId) {
    if (!module) Fail(kXmlKitBadArgument, L"no module");
    const wchar_t* layoutText = module(layoutId);
    const wchar_t* ruleText = module(ruleId);
    if (!layoutText || !ruleText) Fail(kXmlKitBadDescription, L"the module has no layout or rule resource");
    Description d;
    DocPtr layout = ParseText(plat::ToUtf8(layoutText));
    const xmlNode* root = layout ? xmlDocGetRootElement(layout.get()) : nullptr;
    if (!IsElement(root, "StructureDescription"))
        Fail(kXmlKitBadDescription, L"the layout resource is not a description");
    for (const xmlNode* s = root->children; s; s = s->next) {
        if (!IsElement(s, "JSStruct")) continue;
        StructDesc sd;
        sd.name = Attr(s, "name");
        sd.size = ParseSize(Attr(s, "size"));
        for (const xmlNode* f = s->children; f; f = f->next) {
            if (!IsElement(f, "JSStructItem")) continue;
            Item it{Attr(f, "name"), ParseSize(Attr(f, "size")), ParseSize(Attr(f, "offset")), Attr(f, "type")};
            // Every field must end inside its structure: offset 8 with size 8 in a structure of 12
            // bytes reaches 16 and is refused.
            if (it.name.empty() || it.offset + it.size > sd.size)
                Fail(kXmlKitBadDescription, L"a field lies outside its structure " + plat::FromUtf8(sd.name));
            const size_t scalar = ScalarSize(it.type);
            // Scalars and pointers are copied with fixed widths later, so a field declared smaller
            // would make those copies reach past it.
            if ((scalar && scalar != it.size) || (IsPointer(it.type) && it.size != kPointerSize))
                Fail(kXmlKitBadDescription,
                     L"the size of the field " + plat::FromUtf8(it.name) + L" does not fit its type");
            sd.items.push_back(std::move(it));
        }
        // The key is copied before the contents are moved, since std::move alone changes nothing.
        // A later structure of the same name replaces the earlier one.
        d.structs[sd.name] = std::move(sd);
    }
    DocPtr rules = ParseText(plat::ToUtf8(ruleText));
    root = rules ? xmlDocGetRootElement(rules.get()) : nullptr;
    if (!IsElement(root, "ConvertRuleDesc")) Fail(kXmlKitBadDescription, L"the rule resource is not a rule set");
    for (const xmlNode* s = root->children; s; s = s->next) {
        if (!IsElement(s, "Rules")) continue;
        const std::string owner = Attr(s, "name");
        for (const xmlNode* r = s->children; r; r = r->next) {
            if (!IsElement(r, "RuleItem")) continue;
            Rule rule{Attr(r, "type"), Attr(r, "structname"), Attr(r, "num"), Attr(r, "ref"), Attr(r, "refvalue")};
            const std::string field = Attr(r, "name");
            // Relocations are gathered in a list under the member structure, while other rules are
            // stored by field.
            if (rule.type == "RelocateStructName")
                d.relocations[owner].push_back(rule);
            else
                d.fieldRules[owner][field] = rule;
        }
    }
    return d;
}

// Copies the low bytes into a zeroed 64-bit value. The size must not exceed 8, which the layout
// check ensures for scalar fields.
uint64_t ReadUnsigned(const uint8_t* p, size_t size) {
    uint64_t v = 0;
    std::memcpy(&v, p, size);  // little-endian host
    return v;
}
int64_t ReadSigned(const uint8_t* p, size_t size) {
    const uint64_t v = ReadUnsigned(p, size);
    // Moves the field's sign bit to the top and shifts back to spread it. Four bytes FF give
    // 0xFFFFFFFF; shifted left by 32 and back right, they become -1.
    const unsigned shift = static_cast<unsigned>(64 - 8 * size);
    return static_cast<int64_t>(v << shift) >> shift;
}
// Stores only the low bytes of the value, so -1 written to a 4-byte field becomes four bytes FF.
void WriteUnsigned(uint8_t* p, size_t size, uint64_t v) { std::memcpy(p, &v, size); }

// The pointer is copied out instead of read in place, because the layout may put it at an offset
// that is not aligned.
template <class T>
T* PointerAt(const uint8_t* base, const Item& it) {
    T* p = nullptr;
    std::memcpy(&p, base + it.offset, sizeof p);
    return p;
}

// Reads counts and reference values, without sign even for signed types: a "long" holding -1
// yields 4294967295, and a rule's refvalue has to be written that way.
uint64_t FieldValue(const StructDesc& s, const uint8_t* base, const std::string& field) {
    const Item* it = s.Find(field);
    if (!it || !ScalarSize(it->type)) Fail(kXmlKitBadDescription, L"no number field " + plat::FromUtf8(field));
    return ReadUnsigned(base + it->offset, it->size);
}

std::string Hex(const uint8_t* p, size_t n) { return plat::ToUtf8(plat::HexLower(p, n)); }

// ---- Record to XML -----------------------------------------------------------------------------

class Writer {
public:
    // The root record is kept for the whole walk, because array rules deep inside it still refer
    // to fields of the root. Only references are stored, so the description must outlive the
    // writer.
    Writer(const Description& d, const StructDesc& root, const uint8_t* rootRecord)
        : d_(d), root_(root), rootRecord_(rootRecord) {}

    void Fields(xmlNode* elem, const StructDesc& s, const uint8_t* base, int depth) {
        // The root is depth 0, so depth 16 is the deepest level still accepted.
        if (depth > kMaxDepth) Fail(kXmlKitBadRecord, L"the record nests too deep");
        for (const Item& it : s.items) Field(elem, s, it, base, depth);
    }

private:
    // With ref "Root.Kind" and refvalue "2" the rule holds only if the field Kind of the root
    // record is 2. A rule without a ref holds unconditionally.
    bool RefHolds(const Rule& r) {
        if (r.ref.empty()) return true;
        const size_t dot = r.ref.find('.');
        if (dot == std::string::npos || r.ref.substr(0, dot) != root_.name)
            Fail(kXmlKitBadDescription, L"a rule refers to another record: " + plat::FromUtf8(r.ref));
        return std::to_string(FieldValue(root_, rootRecord_, r.ref.substr(dot + 1))) == r.refvalue;
    }

    // The structure an array member is converted as.
    const StructDesc& Relocated(const StructDesc& s, const uint8_t* base) {
        auto it = d_.relocations.find(s.name);
        if (it != d_.relocations.end()) {
            for (const Rule& r : it->second) {
                // The value is read through the declared member structure, so the field that
                // selects the variant must be part of that layout.
                if (std::to_string(FieldValue(s, base, r.ref)) != r.refvalue) continue;
                const StructDesc& target = d_.Struct(r.structname);
                // Members follow each other at the declared size, so a larger variant would read
                // into the next member or past the array.
                if (target.size > s.size) Fail(kXmlKitBadDescription, L"a relocated structure is larger than its slot");
                return target;
            }
        }
        // With no matching relocation the member keeps its declared structure.
        return s;
    }

    // The order of the cases matters: "wchar_t*" and "void*" also count as pointers and have to be
    // handled before the general pointer case. Whatever is left is taken as the name of an
    // embedded structure.
    void Field(xmlNode* elem, const StructDesc& s, const Item& it, const uint8_t* base, int depth) {
        const uint8_t* p = base + it.offset;
        const Rule* rule = d_.FieldRule(s.name, it.name);
        if (size_t n = ScalarSize(it.type)) {
            const std::string text =
                IsSigned(it.type) ? std::to_string(ReadSigned(p, n)) : std::to_string(ReadUnsigned(p, n));
            xmlNewTextChild(elem, nullptr, X(it.name), X(text));
            return;
        }
        if (IsByteArray(it.type)) {
            xmlNewTextChild(elem, nullptr, X(it.name), X(Hex(p, it.size)));
            return;
        }
        if (it.type == "wchar_t*") {
            const wchar_t* text = PointerAt<const wchar_t>(base, it);
            // A null string writes no element at all, unlike an empty string. When the text is
            // read back, the missing element leaves the pointer null.
            if (!text) return;
            // The names lie one after another, each with its own terminator, and the number comes
            // from the field the rule names. The memory must hold that many names, since nothing
            // else marks the end.
            if (rule && rule->type == "ConvertNameList") {
                const uint64_t count = FieldValue(s, base, rule->num);
                if (count > kMaxElements) Fail(kXmlKitBadRecord, L"a name list is too long");
                xmlNode* list = Check(xmlNewChild(elem, nullptr, X(it.name), nullptr));
                for (uint64_t i = 0; i < count; ++i) {
                    AddTextElement(list, "Name", text);
                    // Steps over the name and its terminator: after "ab" it advances by 3.
                    text += std::wcslen(text) + 1;
                }
                return;
            }
            AddTextElement(elem, it.name.c_str(), text);
            return;
        }
        // Without a rule nothing tells what the pointer refers to, so the field is left out.
        if (it.type == "void*" && !rule) return;
        if (IsPointer(it.type)) {
            const uint8_t* target = PointerAt<const uint8_t>(base, it);
            if (!target) return;
            if (rule && rule->type == "StructArrayPtr") {
                // When the root's field has another value, the pointer does not hold this array,
                // so it is not followed.
                if (!RefHolds(*rule)) return;
                const StructDesc& member = d_.Struct(rule->structname);
                const uint64_t count = FieldValue(s, base, rule->num);
                if (count > kMaxElements) Fail(kXmlKitBadRecord, L"an array is too long");
                if (count == 0) return;
                xmlNode* array = Check(xmlNewChild(elem, nullptr, X(it.name), nullptr));
                for (uint64_t i = 0; i < count; ++i) {
                    // Steps by the declared member size even if the member is converted as a
                    // smaller relocated structure.
                    const uint8_t* m = target + i * member.size;
                    const StructDesc& as = Relocated(member, m);
                    // The element is named after the structure actually used; that name is how
                    // Reader finds the same variant again.
                    xmlNode* e = Check(xmlNewChild(array, nullptr, X(as.name), nullptr));
                    Fields(e, as, m, depth + 1);
                }
                return;
            }
            // Without an array rule the pointer leads to one structure, whose name is the type
            // without its "*".
            const StructDesc& one = d_.Struct(it.type.substr(0, it.type.size() - 1));
            xmlNode* e = Check(xmlNewChild(elem, nullptr, X(it.name), nullptr));
            Fields(e, one, target, depth + 1);
            return;
        }
        const StructDesc& embedded = d_.Struct(it.type);
        // The embedded structure's offsets were checked only against its own size, so it must also
        // fit into the field that holds it.
        if (embedded.size > it.size) Fail(kXmlKitBadDescription, L"an embedded structure is larger than its field");
        xmlNode* e = Check(xmlNewChild(elem, nullptr, X(it.name), nullptr));
        Fields(e, embedded, p, depth + 1);
    }

    const Description& d_;
    const StructDesc& root_;
    const uint8_t* rootRecord_;
};

// ---- XML to record -----------------------------------------------------------------------------

struct Handle {
    // This is also one of the blocks and is freed with them, so it must not be freed on its own.
    void* record = nullptr;
    DWORD size = 0;
    // Every allocation made for the record: the root, nested structures, arrays and strings. They
    // live and die together with the handle.
    std::vector<void*> blocks;
    ~Handle() {
        for (void* b : blocks) std::free(b);
    }
};

class Reader {
public:
    Reader(const Description& d, Handle& h) : d_(d), h_(h) {}

    // The memory is zeroed, so fields missing from the text read as zero or null. At least one
    // byte is requested, which gives an empty array a pointer that is not null.
    void* Alloc(size_t bytes) {
        void* p = std::calloc(1, bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        h_.blocks.push_back(p);
        return p;
    }

    // Driven by the text, not by the layout: elements may come in any order, unknown ones are
    // skipped, and a repeated one overwrites the earlier value.
    void Fields(const xmlNode* elem, const StructDesc& s, uint8_t* base, int depth) {
        if (depth > kMaxDepth) Fail(kXmlKitBadText, L"the text nests too deep");
        for (const xmlNode* c = elem->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            const Item* it = s.Find(reinterpret_cast<const char*>(c->name));
            if (it) Field(c, s, *it, base, depth);
        }
    }

private:
    static std::wstring Text(const xmlNode* n) {
        CharPtr t(xmlNodeGetContent(n));
        return FromXml(t.get());
    }

    // Does nothing if the field is missing or not a number, whereas FieldValue treats the same
    // case as a bad description.
    void SetNumber(const StructDesc& s, uint8_t* base, const std::string& field, uint64_t v) {
        const Item* it = s.Find(field);
        if (it && ScalarSize(it->type)) WriteUnsigned(base + it->offset, it->size, v);
    }

    // Copies by length and not up to the first null, so a name list with nulls inside arrives
    // whole. The extra character is the final terminator.
    wchar_t* Copy(const std::wstring& text) {
        auto* p = static_cast<wchar_t*>(Alloc((text.size() + 1) * sizeof(wchar_t)));
        std::wmemcpy(p, text.c_str(), text.size() + 1);
        return p;
    }

    // Takes the cases in the same order as the writer and undoes each of them, so a type added to
    // one side needs its counterpart in the other.
    void Field(const xmlNode* c, const StructDesc& s, const Item& it, uint8_t* base, int depth) {
        uint8_t* p = base + it.offset;
        const Rule* rule = d_.FieldRule(s.name, it.name);
        if (size_t n = ScalarSize(it.type)) {
            const std::wstring t = Text(c);
            uint64_t v = 0;
            // The minus sign is cut off and the rest is parsed and negated: "-5" in a 4-byte field
            // is stored as FB FF FF FF.
            if (IsSigned(it.type) && !t.empty() && t[0] == L'-')
                v = static_cast<uint64_t>(-static_cast<int64_t>(ParseUnsignedValue(t.substr(1), INT64_MAX)));
            else
                v = ParseUnsignedValue(t, UINT64_MAX);
            WriteUnsigned(p, n, v);
            return;
        }
        if (IsByteArray(it.type)) {
            // Two hex digits make one byte: "0aff" gives 0x0A and 0xFF. Digits beyond the field
            // and an odd last digit are ignored, and a short text leaves the remaining bytes zero.
            const std::string t = plat::ToUtf8(Text(c));
            for (size_t i = 0; i + 1 < t.size() && i / 2 < it.size; i += 2)
                p[i / 2] = static_cast<uint8_t>(std::strtoul(t.substr(i, 2).c_str(), nullptr, 16));
            return;
        }
        if (it.type == "wchar_t*") {
            wchar_t* value = nullptr;
            if (rule && rule->type == "ConvertNameList") {
                // Each name is appended with its own null, and Copy adds one more: "ab" and "cd"
                // become "ab", null, "cd", null, null.
                std::wstring all;
                uint64_t count = 0;
                for (const xmlNode* n = c->children; n; n = n->next) {
                    if (!IsElement(n, "Name")) continue;
                    if (++count > kMaxElements) Fail(kXmlKitBadText, L"a name list is too long");
                    all += Text(n);
                    all += L'\0';
                }
                value = Copy(all);
                SetNumber(s, base, rule->num, count);
            } else {
                value = Copy(Text(c));
            }
            std::memcpy(p, &value, sizeof value);
            return;
        }
        if (it.type == "void*" && !rule) return;
        if (IsPointer(it.type)) {
            uint8_t* target = nullptr;
            if (rule && rule->type == "StructArrayPtr") {
                const StructDesc& member = d_.Struct(rule->structname);
                // Collected before anything is converted, because the array is allocated as one
                // block and its length has to be known first.
                std::vector<const xmlNode*> members;
                for (const xmlNode* m = c->children; m; m = m->next)
                    if (m->type == XML_ELEMENT_NODE) members.push_back(m);
                if (members.size() > kMaxElements) Fail(kXmlKitBadText, L"an array is too long");
                // Each member gets a slot of the declared size; AsStruct refuses variants that
                // would not fit into it.
                target = static_cast<uint8_t*>(Alloc(members.size() * member.size));
                for (size_t i = 0; i < members.size(); ++i) {
                    const StructDesc& as = AsStruct(member, reinterpret_cast<const char*>(members[i]->name));
                    Fields(members[i], as, target + i * member.size, depth + 1);
                }
                // The count always matches the array that was built.
                SetNumber(s, base, rule->num, members.size());
            } else {
                const StructDesc& one = d_.Struct(it.type.substr(0, it.type.size() - 1));
                target = static_cast<uint8_t*>(Alloc(one.size));
                Fields(c, one, target, depth + 1);
            }
            // Copied bytewise, because the field may lie at an offset that is not aligned for a
            // pointer.
            std::memcpy(p, &target, sizeof target);
            return;
        }
        const StructDesc& embedded = d_.Struct(it.type);
        if (embedded.size > it.size) Fail(kXmlKitBadDescription, L"an embedded structure is larger than its field");
        // The embedded structure is filled in place inside its parent, so it needs no block of its
        // own.
        Fields(c, embedded, p, depth + 1);
    }

    // The member structure an element names: the array's own or one of its relocations.
    const StructDesc& AsStruct(const StructDesc& member, const std::string& name) {
        // Reader chooses by element name where Writer chooses by field value. The field that
        // selects the variant is not set here; it comes from the member's own text.
        if (name == member.name) return member;
        auto it = d_.relocations.find(member.name);
        if (it != d_.relocations.end())
            for (const Rule& r : it->second)
                if (r.structname == name) {
                    const StructDesc& target = d_.Struct(name);
                    // The same limit as in the writer: a larger variant would overwrite the
                    // following member.
                    if (target.size > member.size)
                        Fail(kXmlKitBadDescription, L"a relocated structure is larger than its slot");
                    return target;
                }
        Fail(kXmlKitBadText, L"an array member of an unknown structure: " + plat::FromUtf8(name));
    }

    const Description& d_;
    Handle& h_;
};

// An export's failure: its code, with the thread's error text saying why.
int Failed(const plat::ExportEscape& escape) noexcept {
    // Yields null when the exception is not a Failure, and the text is then chosen by the guard's
    // memory flag.
    const auto* failure = dynamic_cast<const Failure*>(escape.exception);
    // Assigning the text may itself run out of memory, and this function must not throw; the catch
    // leaves an empty text instead.
    try {
        t_lastError = failure ? failure->text : escape.noMemory ? L"not enough memory" : L"unexpected failure";
    } catch (...) {
        t_lastError.clear();
    }
    // Anything that is not a Failure returns kXmlKitNoMemory; only the error text tells a lack of
    // memory from an unexpected exception.
    return failure ? failure->code : kXmlKitNoMemory;
}

}  // namespace

// On entry chars holds the buffer's capacity in characters, on success the length without the
// terminator. If the buffer is too small, it receives the size needed including the terminator, so
// a null buffer with a capacity of 0 asks for the size.
XMLKIT_EXPORT int XmlKitStructToXmlText(XmlKitResourceFn module, DWORD layoutId, DWORD ruleId, const wchar_t* root,
                                        const void* record, DWORD recordSize, wchar_t* buffer, DWORD* chars,
                                        DWORD /*flags*/) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!root || !record || !chars || (!buffer && *chars)) Fail(kXmlKitBadArgument, L"bad arguments");
        InitParser();
        const Description d = LoadDescription(module, layoutId, ruleId);
        const StructDesc& rootDesc = d.Struct(plat::ToUtf8(root));
        // The caller's size must equal the description's exactly, which catches a record and a
        // layout of different shapes before any field is read.
        if (rootDesc.size != recordSize) Fail(kXmlKitBadRecord, L"the record size does not fit its description");
        DocPtr doc(Check(xmlNewDoc(X("1.0"))));
        xmlNode* top = Check(xmlNewDocNode(doc.get(), nullptr, X(rootDesc.name), nullptr));
        xmlDocSetRootElement(doc.get(), top);
        Writer(d, rootDesc, static_cast<const uint8_t*>(record))
            .Fields(top, rootDesc, static_cast<const uint8_t*>(record), 0);
        std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> out(Check(xmlBufferCreate()), xmlBufferFree);
        if (xmlNodeDump(out.get(), doc.get(), top, 0, 1) < 0) throw std::bad_alloc();
        // Dumping a single node gives no XML declaration, so it is put in front here. It says
        // UTF-16 because XmlKitWriteXmlText stores the text in that encoding.
        const std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" +
                                  plat::FromUtf8(reinterpret_cast<const char*>(xmlBufferContent(out.get()))) + L"\n";
        if (text.size() + 1 > *chars) {
            *chars = static_cast<DWORD>(text.size() + 1);
            t_lastError = L"the buffer is too small";
            return kXmlKitBufferTooSmall;
        }
        std::wmemcpy(buffer, text.c_str(), text.size() + 1);
        *chars = static_cast<DWORD>(text.size());
        return 0;
    });
}

XMLKIT_EXPORT int XmlKitGetLastErrorText(wchar_t* buffer, DWORD capacity) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!buffer || capacity == 0) return kXmlKitBadArgument;
        // A long text is cut to leave room for the terminator: a capacity of 10 receives at most 9
        // characters. The caller is not told about the cut.
        const size_t n = std::min<size_t>(t_lastError.size(), capacity - 1);
        std::wmemcpy(buffer, t_lastError.c_str(), n);
        buffer[n] = L'\0';
        return 0;
    });
}

XMLKIT_EXPORT int XmlKitWriteXmlText(const wchar_t* path, const wchar_t* text, DWORD /*flags*/) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!path || !text) Fail(kXmlKitBadArgument, L"bad arguments");
        // FF FE is the byte order mark of little-endian UTF-16; XmlKitXmlTextToStruct recognises
        // the content by it.
        const std::string bytes = std::string("\xFF\xFE", 2) + plat::ToUtf16LeBytes(text);
        // Mode 0600 lets only the owner read and write the file.
        const DWORD rc = plat::WriteFileAtomicBytes(path, bytes.data(), bytes.size(), 0600);
        if (rc) Fail(kXmlKitFileError, plat::Format(L"cannot write %s (error %u)", path, rc));
        return 0;
    });
}

// Delivers the raw bytes, byte order mark included, as XmlKitXmlTextToStruct expects them. A null
// or too small buffer gets the needed size in bytes, and the next call reads the file again.
XMLKIT_EXPORT int XmlKitReadXmlFile(const wchar_t* path, BYTE* buffer, DWORD* bytes) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!path || !bytes) Fail(kXmlKitBadArgument, L"bad arguments");
        std::string content;
        const DWORD rc = ReadBounded(path, kMaxFileSize, &content);
        if (rc) Fail(kXmlKitFileError, plat::Format(L"cannot read %s (error %u)", path, rc));
        if (!buffer || *bytes < content.size()) {
            *bytes = static_cast<DWORD>(content.size());
            t_lastError = L"the buffer is too small";
            return kXmlKitBufferTooSmall;
        }
        std::memcpy(buffer, content.data(), content.size());
        *bytes = static_cast<DWORD>(content.size());
        return 0;
    });
}

XMLKIT_EXPORT int XmlKitXmlTextToStruct(XmlKitResourceFn module, DWORD layoutId, DWORD ruleId, const wchar_t* root,
                                        const BYTE* content, DWORD contentBytes, void** handle) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!root || !content || !handle) Fail(kXmlKitBadArgument, L"bad arguments");
        *handle = nullptr;
        InitParser();
        const Description d = LoadDescription(module, layoutId, ruleId);
        const StructDesc& rootDesc = d.Struct(plat::ToUtf8(root));
        std::string utf8;
        // A byte order mark means UTF-16. Without one, a zero second byte means the same, since
        // "<" is stored as 3C 00; everything else is taken as UTF-8.
        if (contentBytes >= 2 && content[0] == 0xFF && content[1] == 0xFE)
            utf8 = plat::ToUtf8(plat::FromUtf16LeBytes(content + 2, contentBytes - 2));
        else if (contentBytes >= 2 && content[1] == 0)
            utf8 = plat::ToUtf8(plat::FromUtf16LeBytes(content, contentBytes));
        else
            utf8.assign(reinterpret_cast<const char*>(content), contentBytes);
        DocPtr doc = ParseText(utf8);
        const xmlNode* top = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        // The root element must carry the name of the requested structure, so text of another
        // record type is refused here.
        if (!IsElement(top, rootDesc.name.c_str()))
            Fail(kXmlKitBadText, L"the text is not a record of " + plat::FromUtf8(rootDesc.name));
        // Held by a unique_ptr during the conversion, so a failure halfway frees every block made
        // so far. The caller becomes the owner only once everything has succeeded.
        auto h = std::make_unique<Handle>();
        Reader reader(d, *h);
        // The root comes first, because Fields writes into memory that must already exist and be
        // zeroed.
        h->record = reader.Alloc(rootDesc.size);
        h->size = static_cast<DWORD>(rootDesc.size);
        reader.Fields(top, rootDesc, static_cast<uint8_t*>(h->record), 0);
        *handle = h.release();
        return 0;
    });
}

// The record stays owned by the handle: the pointer and everything reachable from it are valid
// only until XmlKitReleaseStruct.
XMLKIT_EXPORT int XmlKitGetStructBuffer(void* handle, void** record, DWORD* size) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        if (!handle || !record || !size) return kXmlKitBadArgument;
        *record = static_cast<Handle*>(handle)->record;
        *size = static_cast<Handle*>(handle)->size;
        return 0;
    });
}

// Frees the record together with its strings, arrays and nested structures. Each handle may be
// released once; null is accepted and does nothing.
XMLKIT_EXPORT int XmlKitReleaseStruct(void* handle) {
    return plat::GuardExport(plat::kSilentExports, Failed, [&]() -> int {
        delete static_cast<Handle*>(handle);
        return 0;
    });
}
