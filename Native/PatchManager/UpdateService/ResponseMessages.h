// The messages the update manager says over its pipe: the update response
// message (the packages a product's plug-in found, downloaded or reported) and
// the generic message (type "BackEnd Message", the status of a running job).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ProductRecords.h"
#include "XmlHelpers.h"

struct JobInfo;

// What the request thread takes over from the request for its responses.
struct stResponseHeader {
    wchar_t Id[50] = {};
    wchar_t Source[50] = {};  // the computer name
    wchar_t Type[30] = {};
    int32_t Flags = 0;  // not written into any message
    int32_t Length = 0;
    wchar_t Command[30] = {};
    int32_t SequenceNumber = 1;
    int32_t ReturnStatusCode = 1;
    wchar_t ReturnMessage[4096] = {};
};

// The most code units of a message the pipe carries.
constexpr size_t kMaxMessageUnits = 16383;
// The packages one response message holds at most.
constexpr int kPackagesPerMessage = 16;

// Builds the response messages of one request and keeps them by message id.
// Used by one thread.
class CResponseGenerator {
public:
    CResponseGenerator() = default;
    CResponseGenerator(const CResponseGenerator&) = delete;
    CResponseGenerator& operator=(const CResponseGenerator&) = delete;
    virtual ~CResponseGenerator() = default;

    // Builds and stores the messages of one requested product: its packages
    // (list given) or the no-result message (list null). The request passes
    // the same template slot for each of its products; the first call
    // creates the template from header. Answers 1.
    int ConvertResponseToXMLStream(const wchar_t* productName, const stResponseHeader& header, const CProductList* list,
                                   XmlRef<IXMLDOMDocument>* templateDocument);
    // The texts stored under a message id, in the order they were stored.
    const std::vector<std::wstring>* Stored(const std::wstring& id) const;
    // The stored texts of id as they are sent: Flags and ReturnStatusCode "0"
    // but for the last ("1"), SequenceNumber 0, 1, ..., Length set.
    std::vector<std::wstring> Outgoing(const std::wstring& id) const;
    // The Id of a package too long for a message even alone, once one was met
    // (its product's messages then stop at it); empty while every package
    // fits. A package that does not fit beside others opens a message alone.
    const std::wstring& Unfit() const { return unfit_; }

private:
    void PackageMessages(const wchar_t* productName, IXMLDOMDocument* templateDocument, const CProductList& list);
    void Store(const std::wstring& id, std::wstring text);

    std::map<std::wstring, std::vector<std::wstring>> store_;
    std::wstring unfit_;
};

// The generic message of a job-status record (4095 characters at most are
// kept by its senders).
int GetJobStatusXml(const JobInfo& info, std::wstring* text);
