#include "mi/COSUiService.hpp"

#include <memory>
#include <string>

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
constexpr const char* text = "OcosFactoryString scalar";

UiService* serviceOf(const oxArray* input) {
    static const ocos::internal::InternedName name = ocos::internal::makeInterned(className);
    return boundObject<UiService>(input, name);
}

// A member function of the object taking one project path ("char").
f::MethodFunction projectPathMethod(void (UiService::*operation)(const std::string&)) {
    return [operation](int&, oxArray*[], int, const oxArray* prhs[]) {
        UiService* self = serviceOf(prhs[0]);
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
                       const std::string session = fl::i18n::ustring_to_utf8(
                           f::Marshaler<f::UnicodeStringPolicy>::FromM<ustring>(prhs[0]));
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
                  f::impl::validateSelfPointer(self, className);
                  const alm::JsonType arguments = alm::JsonType::parse(argumentsText);
                  const alm::JsonType reply = self->serviceCall(name, arguments, nullptr);
                  storeOutput(nlhs, plhs, oxCreateString_UTF8(toCompactText(reply)));
              });

    // FIXME: the overloads of "executeAction", "registerActionFuture" and "getState" come next,
    // once UiService has those operations.
}

void registerUiServiceClass(ocos::Package* package) {
    package->addClass(std::make_unique<COSUiService>(), ocos::Package::KeepExisting);
}

}  // namespace dashboard::mi
