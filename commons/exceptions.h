// The program-wide exception family.
//
// An error is identified by a tag: a free function taking a bool that returns
// the tag name (true) or the Boost.Format message format (false).  The class
// `Exc<&Tag>` is built at the throw site with the throwing function, file and
// line, fed its message arguments with `%`, and thrown by value:
//
//     throw XRB_EXC(RepositoryError) % "no such dump";
//
// Handlers catch `ExTraceableBase<ExDefault>` (every ordinary error) or a
// concrete class.  Exceptions over the `ExFatal` policy are deliberately not
// caught by that handler.
#pragma once

#include "commons/syslib/held_paths.h"

#include <boost/current_function.hpp>
#include <boost/format.hpp>
#include <memory>
#include <stdexcept>
#include <string>

// Interface of objects that copy themselves onto the heap.
class Cloneable {
public:
    virtual ~Cloneable() = default;
    virtual Cloneable* clone() const = 0;
};

namespace orlax {

typedef const char* (*ErrorTag)(bool name);

// Receives an exception's data, in the order its accept() hands it out.
class ExInfoVisitor {
public:
    virtual ~ExInfoVisitor() = default;
    virtual void visitCode(const std::string& tagName) = 0;
    virtual void visitId(const std::string& id) = 0;
    virtual void visitDescription(const std::string& message) = 0;
    virtual void visitFunction(const std::string& function) = 0;
    virtual void visitFile(const std::string& file) = 0;
    virtual void visitLine(int line) = 0;
    // What follows belongs to the included (inner) exception.
    virtual void visitInner() = 0;
    virtual void visitSeverity(int) {}
};

class ExVisitable {
public:
    virtual ~ExVisitable() = default;
    virtual void accept(ExInfoVisitor& visitor) const = 0;
};

// Common root of both policies' trees.  The runtime_error text is the tag name.
class IExTraceable : public Cloneable, public ExVisitable, public std::runtime_error {
public:
    explicit IExTraceable(const std::string& name) : std::runtime_error(name) {}
    IExTraceable* clone() const override = 0;
    virtual int getSeverity() const = 0;
    // The tag name, read past the overridden what().
    std::string getName() const { return std::runtime_error::what(); }
};

struct ExDefault {};
struct ExFatal {};

// Severities shared with the log and the result log.
enum Severity { SeveritySuccess = 10, SeverityInfo = 20, SeverityWarning = 30, SeverityError = 40 };

// A random id of the pattern "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx".
std::string makeExceptionId();

// Formats `format`, falling back to "<format error>: <raw format>" when the
// arguments fed so far do not fit.
std::string formatOrFallback(const boost::format& format, const std::string& formatText);

template <class Policy>
class ExTraceableBase : public IExTraceable {
public:
    ExTraceableBase(const std::string& name, const std::string& formatText)
        : IExTraceable(name), format_(formatText), formatText_(formatText),
          id_(makeExceptionId()), severity_(SeverityWarning) {}

    ExTraceableBase* clone() const override { return new ExTraceableBase(*this); }
    int getSeverity() const override { return severity_; }

    const char* what() const noexcept override
    {
        try {
            message_ = formatOrFallback(format_, formatText_);
        } catch (...) {
            message_ = formatText_;
        }
        return message_.c_str();
    }

    void accept(ExInfoVisitor& visitor) const override
    {
        visitor.visitCode(getName());
        visitor.visitId(id_);
        visitor.visitSeverity(severity_);
        visitor.visitDescription(what());
    }

    const std::string& getId() const { return id_; }
    const std::string& getFormatText() const { return formatText_; }

protected:
    template <class T>
    void feed(const T& value) { format_ % value; }
    // A directory held open is named by its real path.
    void feed(const std::string& value) { format_ % showHeldPaths(value); }
    void feed(const char* value)
    {
        if (value)
            format_ % showHeldPaths(value);
        else
            format_ % value;
    }

private:
    boost::format format_;
    std::string formatText_;
    mutable std::string message_;
    std::string id_;
    int severity_;
};

template <class Policy>
class ExTaggedIncludableBase : public ExTraceableBase<Policy> {
public:
    using ExTraceableBase<Policy>::ExTraceableBase;

    ExTaggedIncludableBase(const ExTaggedIncludableBase& other)
        : ExTraceableBase<Policy>(other),
          included_(other.included_ ? other.included_->clone() : nullptr) {}
    ExTaggedIncludableBase& operator=(const ExTaggedIncludableBase& other)
    {
        if (this != &other) {
            ExTraceableBase<Policy>::operator=(other);
            included_.reset(other.included_ ? other.included_->clone() : nullptr);
        }
        return *this;
    }

    ExTaggedIncludableBase* clone() const override { return new ExTaggedIncludableBase(*this); }

    void accept(ExInfoVisitor& visitor) const override
    {
        ExTraceableBase<Policy>::accept(visitor);
        if (included_) {
            visitor.visitInner();
            included_->accept(visitor);
        }
    }

    void setIncluded(const IExTraceable& inner) { included_.reset(inner.clone()); }
    const IExTraceable* getIncluded() const { return included_.get(); }

private:
    std::unique_ptr<IExTraceable> included_;
};

template <ErrorTag Tag, class Policy = ExDefault>
class Exc : public ExTaggedIncludableBase<Policy> {
public:
    Exc(const std::string& function, const std::string& file, int line)
        : ExTaggedIncludableBase<Policy>(Tag(true), Tag(false)),
          function_(function), file_(file), line_(line) {}

    Exc* clone() const override { return new Exc(*this); }

    void accept(ExInfoVisitor& visitor) const override
    {
        visitor.visitFunction(function_);
        visitor.visitFile(file_);
        visitor.visitLine(line_);
        ExTaggedIncludableBase<Policy>::accept(visitor);
    }

    template <class T>
    Exc& operator%(const T& value)
    {
        this->feed(value);
        return *this;
    }

    const std::string& getFunction() const { return function_; }
    const std::string& getFile() const { return file_; }
    int getLine() const { return line_; }

private:
    std::string function_;
    std::string file_;
    int line_;
};

} // namespace orlax

// Repository-level exceptions: a tagged exception with an integer kind, caught
// by its own type and loggable as an ordinary framework exception.
template <class Base>
class RepoLoggableException {
public:
    virtual ~RepoLoggableException() = default;
    virtual const Base& getException() const = 0;
};

namespace orlax {

// Shared shape of the repository-level classes; `Derived` gets `%` returning
// itself, so the thrown object keeps its class and its int field.
template <class Derived, ErrorTag Tag>
class RepoExceptionBase : public RepoLoggableException<ExTraceableBase<ExDefault>>,
                          public Exc<Tag, ExDefault> {
public:
    RepoExceptionBase(const std::string& function, const std::string& file, int line)
        : Exc<Tag, ExDefault>(function, file, line) {}

    const ExTraceableBase<ExDefault>& getException() const override { return *this; }

    template <class T>
    Derived& operator%(const T& value)
    {
        this->feed(value);
        return static_cast<Derived&>(*this);
    }
};

// Tags of this family.
const char* RepositoryError(bool name);
const char* ImportError(bool name);
const char* ArchiveError(bool name);
const char* TransportError(bool name);

class RepositoryException : public RepoExceptionBase<RepositoryException, &RepositoryError> {
public:
    RepositoryException(int code, const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), code(code) {}
    RepositoryException(const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), code(0) {}
    int code;
};

class ImportException : public RepoExceptionBase<ImportException, &ImportError> {
public:
    ImportException(int code, const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), code(code) {}
    int code;
};

class TransportException : public RepoExceptionBase<TransportException, &TransportError> {
public:
    TransportException(const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), kind(0) {}
    int kind;
    // The libcurl code behind it, 0 when it did not come from libcurl.
    int curlCode = 0;
};

// The two stream-copy failures.
class InputStreamException : public std::exception {
public:
    const char* what() const noexcept override { return "Input stream error"; }
};

class OutputStreamException : public std::exception {
public:
    const char* what() const noexcept override { return "Output stream error"; }
};

// errno-carrying failure of the child-process layer.
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& message, int error) : std::runtime_error(message), error(error) {}
    const char* what() const noexcept override;
    int error;

private:
    mutable std::string text_;
};

template <int N>
class ExSystemError : public SystemError {
public:
    explicit ExSystemError(const std::string& message) : SystemError(message, N) {}
};

[[noreturn]] void throwSystemError(const std::string& message, int error);

inline std::string asString(const std::string& text) { return text; }
inline std::string asString(const boost::format& format) { return format.str(); }

} // namespace orlax

// Builds the exception of `Tag` at the current source location.
#define XRB_EXC(Tag) ::orlax::Exc<&Tag>(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
#define XRB_FATAL_EXC(Tag) ::orlax::Exc<&Tag, ::orlax::ExFatal>(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
// The throw location, for the repository-level classes:
//     throw RepositoryException(3, XRB_WHERE) % "text";
#define XRB_WHERE BOOST_CURRENT_FUNCTION, __FILE__, __LINE__
