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

// Whether a stored object id names the object: the same name, a name cut
// to fit its limit (a prefix of the name, '_' and digits) when the name is
// over the limit, or for a domain the same name in its other IDNA form.
bool ObjectIdNamesObject(const std::string& objectId, const std::string& objectName, const std::string& type);

// RepositoryException code 2 "Dump has wrong format. ..." when the props
// are refused, or when the header's descriptor path or the props' object id
// or GUID disagree with the descriptor.
void CheckDumpClaims(const DumpClaims& claims);

} // namespace orlax
