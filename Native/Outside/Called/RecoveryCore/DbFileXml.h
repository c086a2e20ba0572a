// Inside RecoveryCore: what the database files of a folder share: the
// bounded safe read of their document, and the export shell that turns a
// thrown failure into a code.
#pragma once

#include <new>
#include <string>

#include "Errors.h"
#include "Xml.h"

namespace recovery_core {

// The document of the file at path, read up to bound bytes by plat::xml's
// rules; with rootName, its root must be that element. 0, ERROR_INVALID_DATA
// or the read's error.
inline DWORD ReadXmlFile(const std::wstring& path, uint64_t bound, const char* rootName, plat::xml::DocPtr* doc) {
    std::string bytes;
    const DWORD rc = plat::xml::ReadBounded(path, bound, &bytes);
    if (rc) return rc;
    plat::xml::SafeParser parser;
    if (parser.Parse(bytes, plat::xml::ParseSettings(), doc) != plat::xml::ParseResult::kDocument)
        return ERROR_INVALID_DATA;
    if (rootName && !plat::xml::IsElement(xmlDocGetRootElement(doc->get()), rootName)) return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

// A new document whose root is an element named rootName (*root).
inline plat::xml::DocPtr NewDocument(const char* rootName, xmlNode** root) {
    plat::xml::DocPtr doc(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
    *root = plat::xml::Check(xmlNewDocNode(doc.get(), nullptr, plat::xml::X(rootName), nullptr));
    xmlDocSetRootElement(doc.get(), *root);
    return doc;
}

// One field of a record and the attribute that holds it.
template <typename Record>
struct NumberField {
    const char* name;
    uint32_t Record::*field;
};
template <typename Record>
struct TextField {
    const char* name;
    std::wstring Record::*field;
};

// Writes every field of the tables as an attribute of node.
template <typename Record, size_t N, size_t M>
void WriteFields(xmlNode* node, const Record& record, const NumberField<Record> (&numbers)[N],
                 const TextField<Record> (&texts)[M]) {
    for (const auto& f : numbers) plat::xml::AddNumberAttribute(node, f.name, record.*f.field);
    for (const auto& f : texts) plat::xml::AddAttribute(node, f.name, record.*f.field);
}

// Reads every field of the tables from the attributes of node (0 or empty
// when absent; numbers as wcstoul reads them).
template <typename Record, size_t N, size_t M>
void ReadFields(const xmlNode* node, Record& record, const NumberField<Record> (&numbers)[N],
                const TextField<Record> (&texts)[M]) {
    for (const auto& f : numbers)
        record.*f.field =
            static_cast<uint32_t>(plat::xml::ParseUnsignedValue(plat::xml::GetAttribute(node, f.name), 0xFFFFFFFFull));
    for (const auto& f : texts) record.*f.field = plat::xml::GetAttribute(node, f.name);
}

}  // namespace recovery_core
