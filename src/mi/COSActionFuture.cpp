/*
 * Binds ActionFuture to a host class. The constructor turns an event text into a shared future,
 * the properties read or change that object, and the object methods reach it through their first
 * input. defineMembers() pairs each method's signature with a lambda that converts the inputs,
 * calls the C++ side and converts the result back. The default timeout is process-wide state: the
 * static methods read and write it, and the constructor reads it at each creation.
 */
#include "mi/COSActionFuture.hpp"

#include <cstdint>
#include <memory>

#include "mi/BindingSupport.hpp"
#include "ocos/factory/Marshal.hpp"
#include "ocos/factory/Members.hpp"

namespace dashboard::mi {

namespace {

namespace f = ocos::factory;
using f::impl::Invoker;

constexpr const char* className = "dashboard.internal.ActionFuture";

// Property flag word: set access 2 (bit 25), get access 0; no setter.
constexpr std::uint32_t readOnlyFlags = 0x2000000;

// The name is interned on the first call and reused afterwards. The result may be null, so callers
// validate it before they dereference it.
ActionFuture* futureOf(const oxArray* input) {
    static const ocos::internal::InternedName name = ocos::internal::makeInterned(className);
    return boundObject<ActionFuture>(input, name);
}

}  // namespace

COSActionFuture::COSActionFuture()
    : StdShareableHandleClassInfo("ActionFuture", "User Action Future") {}

void COSActionFuture::defineMembers() {
    f::detail::initStringDataTypes();

    addConstructor(Invoker::createSignature("", className, nullptr, "OcosFactoryString scalar"),
                   [](int, const oxArray* prhs[]) {
                       // The event is the single input. The timeout is the default in force at
                       // this moment, so a later "setDefaultTimeout" does not reach futures that
                       // already exist.
                       const ustring resolveEvent = f::extractString(prhs[0]);
                       return std::make_shared<ActionFuture>(resolveEvent,
                                                             ActionFuture::getDefaultTimeout());
                   });

    addProperty(f::OcosProperty<ActionFuture>("Status", "", readOnlyFlags, [](ActionFuture& self) {
        return oxCreateString_UTF16(actionStatusText(self.getStatus()));
    }));
    addProperty(f::OcosProperty<ActionFuture>("Value", "", readOnlyFlags, [](ActionFuture& self) {
        return oxCreateString_UTF16(self.getValue());
    }));
    // The one property with a setter, hence flag word 0. A new timeout moves the result of
    // "getFinalTimeout" and leaves the timestamp as it was.
    addProperty(f::OcosProperty<ActionFuture>(
        "Timeout", "", 0,
        [](ActionFuture& self) { return oxCreateDoubleScalar(self.getTimeout()); },
        [](ActionFuture& self, const oxArray* value) {
            self.setTimeout(f::extractDouble(value));
        }));

    // The signature names no object, so prhs[0] is the number itself and not a future.
    addMethod(f::OcosMethod("setDefaultTimeout", f::MethodAttributes(0x1008), ""),
              Invoker::createSignature("", "void", nullptr, "double scalar"),
              [](int&, oxArray*[], int, const oxArray* prhs[]) {
                  ActionFuture::setDefaultTimeout(f::extractDouble(prhs[0]));
              });
    addMethod(f::OcosMethod("getDefaultTimeout", f::MethodAttributes(0x1008), ""),
              Invoker::createSignature("", "double scalar", nullptr),
              [](int& nlhs, oxArray* plhs[], int, const oxArray*[]) {
                  storeOutput(nlhs, plhs, oxCreateDoubleScalar(ActionFuture::getDefaultTimeout()));
              });
    addMethod(f::OcosMethod("getFinalTimeout", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "uint64 scalar", className),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  ActionFuture* self = futureOf(prhs[0]);
                  f::impl::validateSelfPointer(self, className);
                  storeOutput(nlhs, plhs, oxCreateUint64Scalar(self->getFinalTimeout()));
              });
    // The object is declared here as an ordinary input after a null third argument, unlike in
    // "getFinalTimeout"; the lambda finds it in prhs[0] either way. A timestamp of 5000250 ms is
    // returned as 5000.
    addMethod(f::OcosMethod("getTimestamp", f::MethodAttributes(0x1000), ""),
              Invoker::createSignature("", "uint64 scalar", nullptr, className),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  ActionFuture* self = futureOf(prhs[0]);
                  f::impl::validateSelfPointer(self, className);
                  // Host code reads whole seconds; the future keeps milliseconds.
                  storeOutput(nlhs, plhs,
                              oxCreateUint64Scalar(
                                  static_cast<std::uint64_t>(self->getTimestamp() / 1000)));
              });
}

void registerActionFutureClass(ocos::Package* package) {
    package->addClass(std::make_unique<COSActionFuture>(), ocos::Package::KeepExisting);
}

}  // namespace dashboard::mi
