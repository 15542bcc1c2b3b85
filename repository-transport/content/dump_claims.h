// What a packed dump says about its own object in the files beside its
// descriptor: the packed header's descriptor path and the object id and GUID
// of its props.  An import places a dump by them, so they must agree with
// the descriptor the archive carries; a sound export never disagrees.
#pragma once

#include <string>

namespace orlax {

struct DumpClaims {
    // The descriptor the import places, and what its object element says.
    std::string descriptorName;
    std::string descriptorType; // "server", "reseller", "client" or "domain"
    std::string descriptorObjectName;
    std::string descriptorGuid;
    // The "fullname" of a packed header that could be read ("" without one).
    std::string headerPath;
    // The object id and GUID the dump's props (or older items) give.
    std::string propsObjectId;
    std::string propsGuid;
    // Why the dump's props are no props of a sound dump ("" when they are).
    std::string propsRefusal;
};

// Whether a stored object id names the object, as the panel names object
// directories: the object's name in its canonical ASCII form (for a domain
// its IDNA form, letters compared without case), or that form cut to fit
// (for clients and resellers of 26 characters or more the first 21, for
// domains of 48 or more the first 43) followed by '_' and digits.  The name
// itself also names it when it is canonical: a Unicode domain name only
// when its ASCII form converts back to exactly it, so that no width,
// compatibility or ignorable-character mapping makes one name of another.
bool ObjectIdNamesObject(const std::string& objectId, const std::string& objectName, const std::string& type);

// The text under which the spellings of one object id compare equal: for a
// domain its IDNA form in lower case, for other objects the id itself.
std::string ObjectIdSpelling(const std::string& objectId, const std::string& type);

// Whether two GUIDs name one object: braces around them and letter case aside.
bool SameObjectGuid(const std::string& a, const std::string& b);

// RepositoryException code 2 "Dump has wrong format. ..." when the props
// are refused, or when the header's descriptor path or the props' object id
// or GUID disagree with the descriptor.
void CheckDumpClaims(const DumpClaims& claims);

} // namespace orlax
