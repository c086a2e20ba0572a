/*
 * Turns a VM information record into an XML tree and back. Writing builds the whole tree from
 * small node makers; reading walks the children and passes each nested section to a reader of its
 * own. The element names stand in both directions, so a renamed or added element has to be changed
 * in both. The functions share no changing state, and results depend only on the arguments.
 */
#include "DataSync/VmInfoXml.h"

#include <algorithm>
#include <climits>

#include "Text.h"

namespace {

// ---- Tree <-> record -----------------------------------------------------------------------------

XmlParserNode Leaf(const wchar_t* name, const std::wstring& value) {
    XmlParserNode n;
    n.Name = name;
    n.Value = value;
    return n;
}
// Written as a signed number, which ReadNumberOf() reverses: 0xFFFFFFFF becomes "-1" and is read
// back as 0xFFFFFFFF.
XmlParserNode Number(const wchar_t* name, uint32_t value) {
    return Leaf(name, std::to_wstring(static_cast<int32_t>(value)));
}
// Any nonzero value is written as "1", so a flag of 5 comes back as 1.
XmlParserNode Flag(const wchar_t* name, uint32_t value) { return Leaf(name, value ? L"1" : L"0"); }

XmlParserNode Parent(const wchar_t* name, std::vector<XmlParserNode> children) {
    XmlParserNode n;
    n.Name = name;
    n.Children = std::move(children);
    return n;
}

XmlParserNode ServerTree(const wchar_t* name, const VMInfoServer& s) {
    return Parent(name, {Leaf(L"ServerName", s.ServerName), Leaf(L"UserName", s.UserName), Number(L"VIPort", s.VIPort),
                         Leaf(L"Protocol", s.Protocol), Flag(L"IgnoreCertificate", s.IgnoreCertificate)});
}

// The leading decimal number of a text (white space, a sign, digits), held
// to the 32-bit range as the C run time's conversion holds it; 0 without digits.
uint32_t ReadNumberOf(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t' || text[i] == L'\r' || text[i] == L'\n')) ++i;
    bool negative = false;
    // Takes one sign at most and steps past it. In "+-5" the minus then stops the digit loop, and
    // the result is 0.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Stops the value at 2147483648, which keeps a long row of digits from overflowing 64
        // bits. That is one more than INT_MAX, so that -2147483648 can still be reached after the
        // sign is applied.
        if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    // "4294967295" was held at 2147483648 and ends as 2147483647; "-9999999999" ends as
    // -2147483648, returned as 0x80000000.
    value = std::clamp<int64_t>(value, INT_MIN, INT_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}
// Text without leading digits counts as off, so "true" gives 0, while "-1" gives 1.
uint32_t ReadFlag(const std::wstring& text) { return text.empty() ? 0 : (ReadNumberOf(text) != 0 ? 1 : 0); }

// Serves both the VCenter and the N_ESX section. When an element occurs twice the later one wins,
// since each match overwrites the member.
void ReadServer(const XmlParserNode& n, VMInfoServer& s) {
    for (const XmlParserNode& c : n.Children) {
        if (plat::EqualsNoCase(c.Name, L"ServerName"))
            s.ServerName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"UserName"))
            s.UserName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"VIPort"))
            s.VIPort = ReadNumberOf(c.Value);
        else if (plat::EqualsNoCase(c.Name, L"Protocol"))
            s.Protocol = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"IgnoreCertificate"))
            s.IgnoreCertificate = ReadFlag(c.Value);
    }
}

void ReadMachine(const XmlParserNode& n, VMInfoMachine& m) {
    struct Text {
        const wchar_t* name;
        std::wstring VMInfoMachine::*member;
    };
    // Pairs each element name with the member it fills. A new text member needs a row here and a
    // Leaf() in VmInfoToTree(), or it is lost in one direction.
    static const Text texts[] = {
        {L"VmName", &VMInfoMachine::VmName},
        {L"VmUUID", &VMInfoMachine::VmUUID},
        {L"VmHost", &VMInfoMachine::VmHost},
        {L"VmVMX", &VMInfoMachine::VmVMX},
        {L"VmESXHost", &VMInfoMachine::VmESXHost},
        {L"VmInstUUID", &VMInfoMachine::VmInstUUID},
        {L"VmGuestOS", &VMInfoMachine::VmGuestOS},
        {L"VmIp", &VMInfoMachine::VmIp},
        {L"VmResourcePool", &VMInfoMachine::VmResourcePool},
    };
    for (const XmlParserNode& c : n.Children) {
        // PowerState is a flag and not a text, so it is handled before the table search.
        if (plat::EqualsNoCase(c.Name, L"PowerState")) {
            m.PowerState = ReadFlag(c.Value);
            continue;
        }
        for (const Text& t : texts)
            if (plat::EqualsNoCase(c.Name, t.name)) m.*t.member = c.Value;
    }
}

void ReadGuest(const XmlParserNode& n, VMInfoGuest& g) {
    for (const XmlParserNode& c : n.Children) {
        if (plat::EqualsNoCase(c.Name, L"VMUserName"))
            g.VMUserName = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"OSTypeString"))
            g.OSTypeString = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"OSTypeValue"))
            g.OSTypeValue = ReadNumberOf(c.Value);
    }
}

}  // namespace

uint32_t ReadVmInfoNumber(const std::wstring& text) { return ReadNumberOf(text); }

XmlParserNode VmInfoToTree(const VMInfoRecord& r) {
    const VMInfoMachine& m = r.VM;
    // The order of these braces is the order of the elements in the file; VmInfoFromTree() goes by
    // name and does not depend on it.
    return Parent(
        kVmInfoRootName,
        {Leaf(L"SessionUniqueID", r.SessionUniqueID), Number(L"AppType", r.AppType), ServerTree(L"VCenter", r.VCenter),
         ServerTree(L"N_ESX", r.N_ESX),
         Parent(L"VM", {Leaf(L"VmName", m.VmName), Leaf(L"VmUUID", m.VmUUID), Leaf(L"VmHost", m.VmHost),
                        Leaf(L"VmVMX", m.VmVMX), Leaf(L"VmESXHost", m.VmESXHost), Leaf(L"VmInstUUID", m.VmInstUUID),
                        Leaf(L"VmGuestOS", m.VmGuestOS), Leaf(L"VmIp", m.VmIp),
                        Leaf(L"VmResourcePool", m.VmResourcePool), Flag(L"PowerState", m.PowerState)}),
         Parent(L"GuestOS", {Leaf(L"VMUserName", r.GuestOS.VMUserName), Leaf(L"OSTypeString", r.GuestOS.OSTypeString),
                             Number(L"OSTypeValue", r.GuestOS.OSTypeValue)})});
}

// The root's own name is not compared with kVmInfoRootName, so the caller must pass the right
// element. The record is not cleared first: one that has been used before keeps old values
// wherever the tree has no element.
void VmInfoFromTree(const XmlParserNode& root, VMInfoRecord& r) {
    for (const XmlParserNode& c : root.Children) {
        if (plat::EqualsNoCase(c.Name, L"SessionUniqueID"))
            r.SessionUniqueID = c.Value;
        else if (plat::EqualsNoCase(c.Name, L"AppType"))
            r.AppType = ReadNumberOf(c.Value);
        else if (plat::EqualsNoCase(c.Name, L"VCenter"))
            ReadServer(c, r.VCenter);
        else if (plat::EqualsNoCase(c.Name, L"N_ESX"))
            ReadServer(c, r.N_ESX);
        else if (plat::EqualsNoCase(c.Name, L"VM"))
            ReadMachine(c, r.VM);
        else if (plat::EqualsNoCase(c.Name, L"GuestOS"))
            ReadGuest(c, r.GuestOS);
    }
}
