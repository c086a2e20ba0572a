// The update request message: the XML text a client sends over the update
// manager's pipe and the scheduler builds for itself. Readers fill the
// request record (stRequest) or take single values from the raw text; the
// builder makes the scheduler's check-update request. Every reader loads a
// document of its own, so they share nothing but the message-id counter.
#pragma once

#include <cstdint>
#include <string>

#include "PatchRequest.h"
#include "XmlHelpers.h"

class CProductList;
struct JobInfo;

// ---- The process-wide message-id counter (scheduled and generic messages)

// 3000 at process start.
void ResetMessageIdCounter(unsigned value = 3000);
// The next value for a scheduled request: from 3000 to 3999, then 3000 again.
unsigned NextScheduledMessageNumber();
// The next value for a generic message: a counter of 2000 or more restarts at 1000.
unsigned NextGenericMessageNumber();

// ---- The Length rule

// The number of UTF-16 code units of a text.
size_t Utf16Length(const std::wstring& text);
// Sets the Length element of Message/Header to the length of the serialised
// document (n code units with the old value: n + 1, plus the number of
// digits of n + 1) and serialises the document again into text. 1, or 0 when
// the document does not serialise (text then empty).
int ApplyLengthRule(IXMLDOMDocument* document, std::wstring* text);

// Appends the Header of a message its own process starts (a scheduled
// request, a generic message): Id, Source, Type, Length "332", Flags "1",
// SequenceNumber "1" and Command with its Id.
void AppendMessageHeader(IXMLDOMDocument* document, IXMLDOMNode* root, const std::wstring& id,
                         const std::wstring& source, const wchar_t* type, const wchar_t* command);

// ---- Reading a message into the request record

int FillMessageHeaderInformation(IXMLDOMNode* root, stRequest* request);
int FillMessageBodyInformation(IXMLDOMNode* root, stRequest* request);
// The index-th element child of Body read into product; null when there is
// none or it cannot be read (the caller skips it).
IXMLDOMElement* FillProductInformation(IXMLDOMNode* body, stRequestedProduct* product, int index);
IXMLDOMElement* FillReleaseInformation(IXMLDOMNode* product, stRequestedRelease* release, int index);
IXMLDOMElement* FillPackageInformation(IXMLDOMNode* release, stRequestedPackage* package, int index);
void CopyRequestedProduct(const stRequestedProduct& source, stRequestedProduct* target);

// A whole request text read into request (document, root, header, body):
// 1, or 0 with the failure logged and the last error set to -1.
int ReadRequest(const wchar_t* text, stRequest* request);

// ---- Readers of the raw text

// Header/Type into type (30 characters): 1, or 0 when unreadable.
int GetMessageType(const wchar_t* text, wchar_t* type);
// The command number from 100 to 200, or -1.
int GetCommandNumber(const wchar_t* text);
// The SequenceNumber value, or -1.
int GetSequenceNumberFromXmlRequest(const wchar_t* text);
// Fills the job-status fields found in the message's Body; answers 1.
int GetJobStatusFromXmlRequest(const wchar_t* text, JobInfo* info);

// ---- The scheduler's request

// The computer name, "_" and the next scheduled number, cut to 48 characters.
void GetScheduledMessageId(std::wstring* id);
// The check-update request (command 101, type "SchedulerCommand") for the
// products of list; text is empty when it would exceed 8191 characters.
int CreateCheckUpdateRequest(const CProductList& list, std::wstring* text);
