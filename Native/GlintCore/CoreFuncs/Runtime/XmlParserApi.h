// The binding of the outside XML library XmlParseLib that the VM information
// record and the archive-job and VM-information sync caches write and read
// their files through. The library is loaded by absolute path from the
// installation folder (libXmlParseLib.so beside libCoreFuncs.so), never from
// a search path, at the first parser request; the parser made then serves
// every later file of its owner.
//
// REQUIRES: one thread at a time per binding (owners shared between threads
// guard theirs with a lock of their own).
#pragma once

#include <string>

#include "Module.h"
#include "ModuleLog.h"
#include "WinTypes.h"
#include "XmlParseLib.h"

class CXmlParserApi {
public:
    // className names the owner in the messages ("QxVmInfo", ...).
    explicit CXmlParserApi(const wchar_t* className);
    // Closes and releases the parser and unloads the library.
    ~CXmlParserApi();
    CXmlParserApi(const CXmlParserApi&) = delete;
    CXmlParserApi& operator=(const CXmlParserApi&) = delete;

    // Makes sure the parser exists: 0 at once when it does; else loads the
    // library (once; its failure is logged "Fail to LoadLibrary" and its system
    // error returned), finds CreateIXmlParser (its absence: logged, system
    // error) and calls it (a nonzero result: logged "Cannot get the
    // IXmlParser", returned, the parser stays empty).
    DWORD GetXmlParserApi(CModuleLog& log);
    IXmlParser* Parser() const { return m_parser; }

    // Where the steps of a file went wrong, for the owner's messages.
    enum Step { kStepNone, kStepOpen, kStepSetRoot, kStepParse, kStepSave };
    // Writing a file: open, set root, save, close. REQUIRES: a parser.
    DWORD WriteTree(const std::wstring& path, const XmlParserNode& root, Step* failed);
    // Reading a file: open, parse (root name as the parser checks it), close.
    // REQUIRES: a parser.
    DWORD ReadTree(const std::wstring& path, const std::wstring& rootName, XmlParserNode& root, Step* failed);

    // The library file bindings load: <folder of libCoreFuncs.so>/libXmlParseLib.so,
    // unless a test chose another (an empty path restores the default).
    static std::wstring LibraryPath();
    static void SetLibraryPathForTests(const std::wstring& path);

private:
    std::wstring m_className;
    plat::Library m_module;
    PFN_CreateIXmlParser m_create = nullptr;
    IXmlParser* m_parser = nullptr;
};
