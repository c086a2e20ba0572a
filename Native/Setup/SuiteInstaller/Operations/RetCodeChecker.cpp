#include "Operations/RetCodeChecker.h"

#include <algorithm>
#include <string>

#include "Utility/FileUtil.h"
#include "Utility/XmlLoader.h"

DWORD CRetCodeChecker::Read(xmlNode* element) {
    std::wstring text;
    rebootCodes.clear();
    if (CXmlUtil::GetAttribute(element, L"rebootreturncode", &text) == 0) ParseIntegerList(text, &rebootCodes);
    successCodes.clear();
    if (CXmlUtil::GetAttribute(element, L"successreturncode", &text) == 0) ParseIntegerList(text, &successCodes);
    return 0;
}

int CRetCodeChecker::IsSuccess(int code) const {
    if (successCodes.empty()) return code == 0 ? 1 : 0;
    return std::find(successCodes.begin(), successCodes.end(), code) != successCodes.end() ? 1 : 0;
}

int CRetCodeChecker::IsReboot(int code) const {
    return std::find(rebootCodes.begin(), rebootCodes.end(), code) != rebootCodes.end() ? 1 : 0;
}
