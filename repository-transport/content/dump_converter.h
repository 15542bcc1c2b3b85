// Conversion of dumps made by older panel versions.
//
// Before an import copies a packed dump into a repository it asks
// ConverterManager::getConverter for a converter that recognises the dump:
// the converter reports the dump's object type, GUID, object id and
// descriptor names, then unpacks (and converts) the dump into a directory of
// the destination.  A local converter converts a dump that already lies
// unpacked in a local repository, in place.
//
// The conversion work is done by the panel's tools in "bin" under the
// product root: "legacy9-lift" reads and converts packed dumps of versions
// before 9, "legacy10-lift" converts descriptors of versions before 10.
//
// Everything a converter reports comes from the dump (its descriptor, its
// metadata or a tool reading it) and is outside input: callers validate it
// before it becomes a path.
#pragma once

#include "repository-transport/base/converter_error.h"
#include "repository-transport/content/dump_claims.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>
#include <vector>

namespace orlax {

class tRepository;

class IConverter {
public:
    virtual ~IConverter() {}
    // "server", "reseller", "client", "domain", or empty.
    virtual const std::string& getObjectType() const = 0;
    virtual const std::string& getObjectGuid() const = 0;
    // The name of the object's dump directory.
    virtual const std::string& getObjectId() const = 0;
    // The descriptors the conversion yields, relative to the target directory.
    virtual const std::list<std::string>& getInfoXmlNames() const = 0;
    // Whether prepare recognised the dump.
    virtual bool isPrepared() const = 0;
    // Inspects the dump; true when recognised.
    virtual bool prepare() = 0;
    // Puts the dump into targetDir of the destination; produced receives the
    // files written (relative to targetDir) when the converter knows them.
    virtual bool convert(const std::string& targetDir, std::vector<std::string>& produced) = 0;
    // Non-critical errors met while converting.
    virtual const std::vector<ConverterExceptionPtr>& getErrors() const = 0;
    // Exit status and standard error of the tool that refused the dump in prepare.
    virtual int getErrorCode() const = 0;
    virtual std::string getErrorText() const = 0;
    // What the dump says about its object beside its descriptor, for the
    // import to check before it places the dump; null when the converter
    // read nothing of the kind.
    virtual const DumpClaims* getClaims() const { return nullptr; }
};

// The state shared by the converters of packed dumps.
class tConverter : public IConverter, private boost::noncopyable {
public:
    tConverter(tRepository& source, const std::string& dumpName, tRepository& destination);

    const std::string& getObjectType() const override { return objectType; }
    const std::string& getObjectGuid() const override { return objectGuid; }
    const std::string& getObjectId() const override { return objectId; }
    const std::list<std::string>& getInfoXmlNames() const override { return infoXmlNames; }
    bool isPrepared() const override { return prepared; }
    const std::vector<ConverterExceptionPtr>& getErrors() const override { return errors; }
    int getErrorCode() const override { return errorCode; }
    std::string getErrorText() const override { return errorText; }

protected:
    // Local copies of the dump's volumes, first volume first.
    std::vector<std::string> GetLocalVolumes();

    tRepository& source;
    std::string dumpName;
    tRepository& destination;
    std::string objectType;
    std::string objectGuid;
    std::string objectId;
    std::list<std::string> infoXmlNames;
    std::vector<ConverterExceptionPtr> errors;
    bool prepared;
    int errorCode;
    std::string errorText;
};

// Dumps that are tar archives with their descriptors at the archive's root
// (the current format and 9.x).  prepare raises RepositoryException code 2
// (see CheckDumpMembers) for a tar archive holding a link or a special
// member, before anything of it is extracted.
class tConverterOrx9 : public tConverter {
public:
    using tConverter::tConverter;
    bool prepare() override;
    bool convert(const std::string& targetDir, std::vector<std::string>& produced) override;
    const DumpClaims* getClaims() const override { return prepared ? &claims : nullptr; }

private:
    bool PrepareFromArchive(const std::vector<std::string>& volumes);

    DumpClaims claims;
};

// Dumps that "legacy9-lift" understands (single-volume archives).
class tConverterOrx8 : public tConverter {
public:
    using tConverter::tConverter;
    bool prepare() override;
    bool convert(const std::string& targetDir, std::vector<std::string>& produced) override;

    // Reads the tool's "info" output (lines "key: value"; a later line of a
    // key wins; values kept unchanged) and names the descriptor.
    void ParseInfo(const std::string& output);
    const std::string& getTimestamp() const { return timestamp; }

private:
    bool PrepareWithTool();

    std::string timestamp;
};

// Gives the path of "legacy10-lift".
class tBaseOrx10Converter {
public:
    static std::string getToolPath();
};

// Wraps an inner converter: after the inner conversion, every descriptor
// passes through "legacy10-lift".
class tConverterOrx10 : public tBaseOrx10Converter, public tConverter {
public:
    // Owns inner.
    tConverterOrx10(tRepository& destination, IConverter* inner);
    ~tConverterOrx10() override;

    template <class T>
    static IConverter* Create(tRepository& source, tRepository& destination, const std::string& dumpName)
    {
        return new tConverterOrx10(destination, new T(source, dumpName, destination));
    }

    const std::string& getObjectType() const override { return inner->getObjectType(); }
    const std::string& getObjectGuid() const override { return inner->getObjectGuid(); }
    const std::string& getObjectId() const override { return inner->getObjectId(); }
    const std::list<std::string>& getInfoXmlNames() const override { return inner->getInfoXmlNames(); }
    bool isPrepared() const override { return inner->isPrepared(); }
    bool prepare() override { return inner->prepare(); }
    int getErrorCode() const override { return inner->getErrorCode(); }
    std::string getErrorText() const override { return inner->getErrorText(); }
    const DumpClaims* getClaims() const override { return inner->getClaims(); }
    bool convert(const std::string& targetDir, std::vector<std::string>& produced) override;

private:
    IConverter* inner;
};

class ILocalConverter {
public:
    virtual ~ILocalConverter() {}
    virtual bool canConvert() = 0;
    virtual bool convert() = 0;
};

// One conversion step of an unpacked local dump, in place.
class tLocalConverterOrx10 : public tBaseOrx10Converter, public ILocalConverter, private boost::noncopyable {
public:
    tLocalConverterOrx10(tRepository& repository, const std::string& dumpPath);
    // "legacy10-lift --can-convert" succeeds and prints exactly "true".
    bool canConvert() override;
    bool convert() override;

private:
    tRepository& repository;
    std::string dumpPath;
};

class ConverterManager {
public:
    // A prepared converter owned by the caller, or null when none recognises
    // the dump.  Raises ConverterExceptionPtr code 4 for a dump older than
    // 8.6 and code 8 when the tool refused it with an error text.
    static IConverter* getConverter(tRepository& source, tRepository& destination, const std::string& dumpName);
    // A local converter owned by the caller, or null when the dump cannot be
    // converted.
    static ILocalConverter* getLocalConverter(tRepository& repository, const std::string& dumpPath);
};

// The code of an import (0, 1, 3 or 6) once the converter's non-critical
// errors are known: a missing signature (6) stays, else the first error's
// code replaces it.
int ImportCodeAfterConverterErrors(int importCode, const std::vector<ConverterExceptionPtr>& errors);

// The path of "legacy9-lift".
std::string GetLegacy9ToolPath();

} // namespace orlax
