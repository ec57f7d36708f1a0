/*
 * Registers the class system's message texts during static initialization and throws the errors
 * that use them. A throw site passes a key and an argument list, and {n} in the text stands for
 * argument n, so the order of arguments must agree between the two. throwInvalidObject builds its
 * argument as a phrase before throwing.
 */
#include "ocos/Errors.hpp"

namespace ocos {

namespace {

// The texts of the class system's messages, registered when the host library loads.
const bool textsRegistered = [] {
    using foundation::core::except::MessageCatalog;
    const char* c = errors::catalog;
    MessageCatalog::add(c, errors::UnknownPackage, "There is no package '{0}'.");
    MessageCatalog::add(c, errors::UnknownClass, "There is no class '{0}'.");
    MessageCatalog::add(c, errors::UnknownMember, "The class '{0}' has no member '{1}'.");
    // Arguments are class, member and count: p.Box, get and 3 give "'get' of class 'p.Box' does
    // not accept 3 input(s)."
    MessageCatalog::add(c, errors::WrongInputCount,
                        "'{1}' of class '{0}' does not accept {2} input(s).");
    // {0} is empty or brings its own leading space, as in " for input 2".
    MessageCatalog::add(c, errors::WrongInputType,
                        "Wrong input type{0}: expected '{1}', got '{2}'.");
    MessageCatalog::add(c, errors::ReadOnlyProperty,
                        "The property '{1}' of class '{0}' is read-only.");
    MessageCatalog::add(c, errors::AccessDenied,
                        "Access to '{1}' of class '{0}' is not allowed here (access level {2}).");
    MessageCatalog::add(c, errors::InvalidObject,
                        "The object is not valid: it was released, or it is not {0}.");
    MessageCatalog::add(c, errors::NoConstructor, "The class '{0}' has no constructor.");
    MessageCatalog::add(c, errors::BadDefinition,
                        "The member '{1}' of class '{0}' is defined wrongly: {2}");
    MessageCatalog::add(c, errors::UnknownType, "'{0}' is not a known type.");
    MessageCatalog::add(c, errors::ClassExists, "The class '{0}' is already registered.");
    MessageCatalog::add(c, errors::BadRegistrationMode,
                        "Class registration mode {0} is not supported.");
    MessageCatalog::add(c, errors::WrongThread, "'{0}' must be called on the host's main thread.");
    MessageCatalog::add(c, errors::BadOutput,
                        "'{1}' of class '{0}' produced an output that is not valid.");
    return true;
}();

}  // namespace

// Does not return; functions such as propertyNamed end in this call without a return value.
void throwClassSystemError(const char* key, std::vector<std::string> arguments) {
    (void)textsRegistered;
    throw ClassSystemException(ClassSystemError(key, std::move(arguments)));
}

// "Box" completes the text as "or it is not an object of class 'Box'", an empty name as "or it is
// not a host object".
void throwInvalidObject(std::string_view className) {
    throwClassSystemError(
        errors::InvalidObject,
        {className.empty() ? std::string("a host object")
                           : "an object of class '" + std::string(className) + "'"});
}

}  // namespace ocos
