#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocos/oxArray.hpp"

// The pieces of a class's member table: method descriptions, signatures and the functions
// that run a call. Values only; built on the main thread while a class is registered.
namespace ocos::factory {

// Attribute word of a method.
//   0       member function: called on an object; the signature's self type is the class's
//           full name, and the object is the call's first input.
//   0x1000  function given the object: no self type; the class's full name is the first
//           input type, and the object is the first input.
//   0x1008  static method (the static bit 0x8 with 0x1000): no self type, no object.
struct MethodAttributes {
    static constexpr std::uint32_t Static = 0x8;
    static constexpr std::uint32_t ObjectAsInput = 0x1000;

    constexpr MethodAttributes() = default;
    constexpr explicit MethodAttributes(std::uint32_t word) : bits(word) {}

    constexpr bool isStatic() const { return (bits & Static) != 0; }
    constexpr bool takesObjectAsInput() const { return !isStatic() && (bits & ObjectAsInput) != 0; }
    constexpr bool isMemberFunction() const { return !isStatic() && !takesObjectAsInput(); }

    std::uint32_t bits = 0;
};

class OcosMethod {
  public:
    OcosMethod(std::string name, MethodAttributes attributes, std::string description)
        : name_(std::move(name)), attributes_(attributes), description_(std::move(description)) {}

    const std::string& getName() const { return name_; }
    MethodAttributes getAttributes() const { return attributes_; }
    const std::string& getDescription() const { return description_; }

  private:
    std::string name_;
    MethodAttributes attributes_;
    std::string description_;
};

// Types of a member: a result type ("void" for none), an optional self type and the input
// types. Type strings: "OcosFactoryString scalar", "OcosFactoryString vector" (both known once
// detail::initStringDataTypes() has run), "double scalar", "uint64 scalar", "char", "void",
// and the full names of classes ("pkg.sub.Class").
struct Signature {
    std::string name;
    std::string resultType;
    std::optional<std::string> selfType;
    std::vector<std::string> inputTypes;

    // Inputs of a call, the object included when there is a self type.
    std::size_t inputCount() const { return inputTypes.size() + (selfType ? 1 : 0); }
    std::size_t outputCount() const { return resultType == "void" ? 0 : 1; }
    // The type of call input `index` (the self type first, when there is one).
    const std::string& inputType(std::size_t index) const;
};

// Runs one call of a method. `prhs` holds `nrhs` borrowed inputs (for member functions and
// functions given the object, prhs[0] is the object). `plhs` has room for at least one
// output; `nlhs` comes in as the number of outputs the caller asked for (0 from the
// invocation API), and an invoker that stores a result raises it to at least 1. Arrays stored
// in plhs belong to the class system from then on.
using MethodFunction =
    std::function<void(int& nlhs, oxArray* plhs[], int nrhs, const oxArray* prhs[])>;

// Access levels of a property, decoded from its flag word: get access in bits 20..22 (bit 21
// gives 1, bit 22 gives 2, bit 20 gives 5, none 0), set access in bits 23..25 (bit 24 gives 1,
// bit 25 gives 2, bit 23 gives 5, none 0). Only level 0 is open to host code from outside.
int getAccessFromFlags(std::uint32_t flags);
int setAccessFromFlags(std::uint32_t flags);

namespace impl {

struct Invoker {
    // createSignature(name, result type, self type or null, input types...).
    template <class... Inputs>
    requires(std::convertible_to<Inputs, std::string_view>&&...) static Signature
        createSignature(const char* name, const char* resultType, const char* selfType,
                        Inputs... inputTypes) {
        Signature signature;
        signature.name = name != nullptr ? name : "";
        signature.resultType = resultType != nullptr ? resultType : "";
        if (selfType != nullptr) {
            signature.selfType = selfType;
        }
        (signature.inputTypes.emplace_back(std::string_view(inputTypes)), ...);
        return signature;
    }
};

}  // namespace impl

namespace detail {
// Makes the string types "OcosFactoryString scalar" and "OcosFactoryString vector" known to
// signatures. Call before defining members that use them; calling again does nothing.
void initStringDataTypes();
bool stringDataTypesInitialized();
}  // namespace detail

}  // namespace ocos::factory
