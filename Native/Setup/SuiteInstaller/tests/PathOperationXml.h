// File and folder operations written as a patch description writes them,
// read and run as the installer reads and runs them.
#pragma once

#include <string>

#include "Operations/Operation.h"
#include "XmlFragment.h"

namespace installer_test {

// The operation of the element, read; rc gets the factory's or the read's code.
inline OperationPtr MakeOperation(const std::string& xml, DWORD* rc) {
    XmlFragment f(xml);
    OperationPtr op;
    *rc = COperationFactory::CreateOperation(f.root(), nullptr, false, &op);
    if (!*rc && op) *rc = op->Read(f.root());
    return op;
}

// The run's result; the negated code when the element could not be read.
inline int RunOperationXml(const std::string& xml) {
    DWORD rc = 0;
    OperationPtr op = MakeOperation(xml, &rc);
    if (rc || !op) return -static_cast<int>(rc ? rc : 1);
    return op->Run();
}

// A File or Folder element of sequence 1 (no DestPath when dst is empty).
inline std::string PathOperation(const std::string& family, const std::string& action, const std::string& src,
                                 const std::string& dst, const std::string& extra = "") {
    std::string xml =
        "<Operation family='" + family + "' sequence='1'><Action>" + action + "</Action><SrcPath>" + src + "</SrcPath>";
    if (!dst.empty()) xml += "<DestPath>" + dst + "</DestPath>";
    return xml + extra + "</Operation>";
}

}  // namespace installer_test
