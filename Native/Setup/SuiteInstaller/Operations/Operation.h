// The operations of a patch: the base every family derives from, the
// attributes they share, the factory that picks the family and the list kept
// in ascending sequence order.
#pragma once

#include <libxml/tree.h>

#include <list>
#include <memory>
#include <string>

#include "Conditions/Conditions.h"
#include "WinTypes.h"

class CPatch;
class CPatchCommonInfo;

class COperation {
public:
    virtual int Run() = 0;
    virtual DWORD Read(xmlNode* element) = 0;
    virtual bool IsCommandLine() const { return false; }
    virtual bool NeedReboot() const { return result == 3010; }
    virtual bool IsSucceeded() const { return result == 0; }
    virtual std::wstring GetSuccessText() const = 0;
    virtual std::wstring GetFailureText() const = 0;
    virtual ~COperation() = default;

    // The attributes and conditions every family reads; 0 or SI_E_OPERATION_FORMAT.
    static DWORD ReadCommon(xmlNode* element, COperation* operation);
    // A format error of a family's Read: logged after who (the reader's
    // name); SI_E_OPERATION_FORMAT.
    static DWORD ReadFormatError(const wchar_t* who, const wchar_t* text);

    int result = 0;
    bool errorContinue = false;
    int sequence = 0;
    ConditionList conditions;
    int reasonNumber = 10;
    int timeout = -1;
    bool blockMode = true;
    bool rebootSkip = false;
    std::wstring rebootMode = L"ReallySuppress";
};

using OperationPtr = std::unique_ptr<COperation>;
using OperationList = std::list<OperationPtr>;

class COperationFactory {
public:
    virtual ~COperationFactory() = default;
    // 0 with the new operation (none when a family's own factory refused the
    // element), 87, SI_E_OPERATION_FAMILY or SI_E_NO_COMMON_INFO.
    static DWORD CreateOperation(xmlNode* element, const CPatchCommonInfo* common, bool havePatch, OperationPtr* out);
};

// 0 when inserted before the first operation of a greater sequence; 87 when
// the sequence is taken (the caller keeps the operation).
DWORD InsertOperationBySequence(OperationPtr* operation, OperationList* list);
