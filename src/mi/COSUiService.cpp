/*
 * Binds UiService to a host class. Each method takes the service from its first input, converts
 * the other inputs, validates the service pointer and only then calls the member function. Calls
 * that start front-end work return an ActionFuture object, while "serviceCall" takes and returns
 * JSON as text. Two factories, futureMethod() and projectPathMethod(), build the lambdas for
 * member functions of the same shape, and optional trailing inputs are recognised by the input
 * count.
 */
#include "mi/COSUiService.hpp"

#include <memory>
#include <string>

#include "ActionFuture.hpp"
#include "FrontEndMessages.hpp"
#include "alm/JsonType.hpp"
#include "fl/i18n/Unicode.hpp"
#include "mi/BindingSupport.hpp"
#include "ocos/factory/Marshal.hpp"
#include "ocos/factory/Members.hpp"

namespace dashboard::mi {

namespace {

namespace f = ocos::factory;
using f::impl::Invoker;

constexpr const char* className = "dashboard.internal.UiService";
constexpr const char* futureClassName = "dashboard.internal.ActionFuture";
constexpr const char* text = "OcosFactoryString scalar";
constexpr const char* number = "double scalar";

// What an "executeAction" without arguments sends.
const ustring noArguments = u"[]";

// May return null. Callers check the pointer with validateSelfPointer() after converting their
// other inputs and before using it.
UiService* serviceOf(const oxArray* input) {
    static const ocos::internal::InternedName name = ocos::internal::makeInterned(className);
    return boundObject<UiService>(input, name);
}

// The timeout at call input `index` when the caller passed one, else the default as it is now.
double timeoutAt(int nrhs, const oxArray* prhs[], int index) {
    // `index` counts from 0, so an input is present when nrhs is at least index + 1. With index 4,
    // a call with four inputs gets the default and one with five uses prhs[4].
    return nrhs > index ? f::extractDouble(prhs[index]) : ActionFuture::getDefaultTimeout();
}

void storeFuture(int& nlhs, oxArray* plhs[], const std::shared_ptr<ActionFuture>& future) {
    storeOutput(nlhs, plhs, f::impl::announceShared(future));
}

// A member function of the object taking a text, the session id and an optional timeout
// ("double"), whose ActionFuture is the call's output.
f::MethodFunction futureMethod(std::shared_ptr<ActionFuture> (UiService::*query)(const ustring&,
                                                                                 const ustring&,
                                                                                 double)) {
    // The member pointer is captured by value, so the returned function does not depend on this
    // call's parameters and one lambda body can serve several methods.
    return [query](int& nlhs, oxArray* plhs[], int nrhs, const oxArray* prhs[]) {
        UiService* self = serviceOf(prhs[0]);
        const ustring subject = f::extractString(prhs[1]);
        const ustring sessionId = f::extractString(prhs[2]);
        // The inputs before it are the object, the text and the session id, so a call with three
        // inputs gets the default timeout and one with four supplies its own.
        const double timeout = timeoutAt(nrhs, prhs, 3);
        // Checked after the conversions, so when both the object and another input are wrong, the
        // error is about the other input. The check has to stay ahead of the call through `self`.
        f::impl::validateSelfPointer(self, className);
        storeFuture(nlhs, plhs, (self->*query)(subject, sessionId, timeout));
    };
}

// A member function of the object taking one project path ("char").
f::MethodFunction projectPathMethod(void (UiService::*operation)(const std::string&)) {
    return [operation](int&, oxArray*[], int, const oxArray* prhs[]) {
        UiService* self = serviceOf(prhs[0]);
        // prhs counts from 0 and the position in the error message from 1, hence prhs[1] and 2.
        const std::string projectPath = charInput(prhs[1], 2);
        f::impl::validateSelfPointer(self, className);
        (self->*operation)(projectPath);
    };
}

}  // namespace

COSUiService::COSUiService()
    : StdShareableHandleClassInfo("UiService", "User Interface Service object") {}

void COSUiService::defineMembers() {
    f::detail::initStringDataTypes();

    addConstructor(Invoker::createSignature("", className, nullptr, text),
                   [](int, const oxArray* prhs[]) {
                       // UiService takes its session as UTF-8, while the host text arrives as
                       // UTF-16.
                       const std::string session = fl::i18n::ustring_to_utf8(
                           f::Marshaler<f::UnicodeStringPolicy>::FromM<ustring>(prhs[0]));
                       // Each construction makes its own service, which is returned only once
                       // init() has succeeded, so host code never receives one whose set-up
                       // failed.
                       auto service = std::make_shared<UiService>(session);
                       // A failing init() leaves the new object to `service` alone, which
                       // destroys it on the way out.
                       service->init();
                       return service;
                   });

    addMethod(f::OcosMethod("openDashboard", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "void", className),
              [](int&, oxArray*[], int, const oxArray* prhs[]) {
                  UiService* self = serviceOf(prhs[0]);
                  f::impl::validateSelfPointer(self, className);
                  self->openDashboard();
              });
    addMethod(f::OcosMethod("subscribeToProjectEvents", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "void", className, "char"),
              projectPathMethod(&UiService::subscribeToProjectEvents));
    addMethod(f::OcosMethod("unsubscribeToProjectEvents", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "void", className, "char"),
              projectPathMethod(&UiService::unsubscribeToProjectEvents));

    addMethod(f::OcosMethod("serviceCall", f::MethodAttributes(0x1000), ""),
              Invoker::createSignature("", "char", nullptr, className, "char", "char"),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  UiService* self = serviceOf(prhs[0]);
                  const std::string name = charInput(prhs[1], 2);
                  const std::string argumentsText = charInput(prhs[2], 3);
                  // The object is validated before the JSON is parsed, so malformed arguments are
                  // reported only for a valid service.
                  f::impl::validateSelfPointer(self, className);
                  // Parsing happens here, so the service is handed a JSON value and not the raw
                  // text.
                  const alm::JsonType arguments = alm::JsonType::parse(argumentsText);
                  const alm::JsonType reply = self->serviceCall(name, arguments, nullptr);
                  storeOutput(nlhs, plhs, oxCreateString_UTF8(toCompactText(reply)));
              });

    // Overloads told apart by their input count: the timeout and the arguments may be left out.
    const auto executeAction = [](int& nlhs, oxArray* plhs[], int nrhs, const oxArray* prhs[]) {
        // The inputs are the object, action id, resolve event, session id, timeout and arguments,
        // in that order. Four inputs give the default timeout and "[]", five give the caller's
        // timeout and "[]", and six take both from the caller.
        UiService* self = serviceOf(prhs[0]);
        const ustring actionId = f::extractString(prhs[1]);
        const ustring resolveEvent = f::extractString(prhs[2]);
        const ustring sessionId = f::extractString(prhs[3]);
        const double timeout = timeoutAt(nrhs, prhs, 4);
        const ustring arguments = nrhs > 5 ? f::extractString(prhs[5]) : noArguments;
        f::impl::validateSelfPointer(self, className);
        storeFuture(nlhs, plhs,
                    self->executeAction(actionId, resolveEvent, sessionId, timeout, arguments));
    };
    // One method description is registered with three signatures, for four, five and six inputs.
    // All three run the same lambda, so a change to the input order must be made in the lambda and
    // in each signature.
    const f::OcosMethod executeActionMethod("executeAction", f::MethodAttributes(0x1000), "");
    addMethod(executeActionMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text, text),
              executeAction);
    addMethod(
        executeActionMethod,
        Invoker::createSignature("", futureClassName, nullptr, className, text, text, text, number),
        executeAction);
    // The arguments come after the timeout, so a caller who passes arguments has to pass a timeout
    // as well.
    addMethod(executeActionMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text, text,
                                       number, text),
              executeAction);

    // One function serves both overloads, since futureMethod() works out from the input count
    // whether a timeout was passed.
    const auto registerActionFuture = futureMethod(&UiService::registerActionFuture);
    const f::OcosMethod registerActionFutureMethod("registerActionFuture",
                                                   f::MethodAttributes(0x1000), "");
    addMethod(registerActionFutureMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text),
              registerActionFuture);
    addMethod(registerActionFutureMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text, number),
              registerActionFuture);

    // Same shape as "registerActionFuture": three inputs use the default timeout, four carry their
    // own.
    const auto getState = futureMethod(&UiService::getState);
    const f::OcosMethod getStateMethod("getState", f::MethodAttributes(0x1000), "");
    addMethod(getStateMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text),
              getState);
    addMethod(getStateMethod,
              Invoker::createSignature("", futureClassName, nullptr, className, text, text, number),
              getState);
}

void registerUiServiceClass(ocos::Package* package) {
    package->addClass(std::make_unique<COSUiService>(), ocos::Package::KeepExisting);
}

}  // namespace dashboard::mi
