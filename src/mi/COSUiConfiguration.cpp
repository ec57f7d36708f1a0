/*
 * Binds the shared layout store to a host class whose methods take and return texts. Each method
 * first resolves its object through storeOf(), then converts the remaining inputs, calls the store
 * and wraps the result as a host string or a cell column. Since the constructor hands out the
 * shared store, a layout file set through one host object is visible through the others.
 */
#include "mi/COSUiConfiguration.hpp"

#include <memory>
#include <vector>

#include "mi/BindingSupport.hpp"
#include "ocos/factory/Marshal.hpp"
#include "ocos/factory/Members.hpp"

namespace dashboard::mi {

namespace {

namespace f = ocos::factory;
using f::impl::Invoker;

constexpr const char* className = "dashboard.internal.UiConfiguration";
constexpr const char* text = "OcosFactoryString scalar";

// Finds the store behind the first input and validates it at once, so callers get a reference they
// can use directly. As they call this before converting any text, an invalid object is reported
// ahead of an invalid text.
UiConfiguration& storeOf(const oxArray* input) {
    static const ocos::internal::InternedName name = ocos::internal::makeInterned(className);
    UiConfiguration* self = boundObject<UiConfiguration>(input, name);
    f::impl::validateSelfPointer(self, className);
    return *self;
}

}  // namespace

// The class shares its description with UiService.
COSUiConfiguration::COSUiConfiguration()
    : StdShareableHandleClassInfo("UiConfiguration", "User Interface Service object") {}

void COSUiConfiguration::defineMembers() {
    f::detail::initStringDataTypes();

    // No new store is made here: the host object shares ownership of the instance that getShared()
    // returns.
    addConstructor(Invoker::createSignature("", className, nullptr),
                   [](int, const oxArray*[]) { return UiConfiguration::getShared(); });

    addMethod(f::OcosMethod("setLayoutConfigFile", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "void", className, text, text),
              [](int&, oxArray*[], int, const oxArray* prhs[]) {
                  UiConfiguration& self = storeOf(prhs[0]);
                  // Both conversions are arguments of one call, so C++ leaves open which of them
                  // runs first.
                  self.setLayoutConfigFile(f::extractString(prhs[1]), f::extractString(prhs[2]));
              });
    addMethod(f::OcosMethod("getLayoutConfigFile", f::MethodAttributes(0), ""),
              Invoker::createSignature("", text, className, text),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  UiConfiguration& self = storeOf(prhs[0]);
                  const ustring path = self.getLayoutConfigFile(f::extractString(prhs[1]));
                  storeOutput(nlhs, plhs, oxCreateString_UTF16(path));
              });
    addMethod(f::OcosMethod("getLayout", f::MethodAttributes(0), ""),
              Invoker::createSignature("", text, className, text, text, text),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  UiConfiguration& self = storeOf(prhs[0]);
                  // Named locals convert the texts in input order: project path, layout name,
                  // locale.
                  const ustring projectPath = f::extractString(prhs[1]);
                  const ustring layoutName = f::extractString(prhs[2]);
                  const ustring locale = f::extractString(prhs[3]);
                  storeOutput(
                      nlhs, plhs,
                      oxCreateString_UTF16(self.getLayout(projectPath, layoutName, locale)));
              });
    addMethod(f::OcosMethod("getLayoutNames", f::MethodAttributes(0), ""),
              Invoker::createSignature("", "OcosFactoryString vector", className, text),
              [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                  UiConfiguration& self = storeOf(prhs[0]);
                  const std::vector<ustring> names = self.getLayoutNames(f::extractString(prhs[1]));
                  // One row per name in a single column, so three names give a 3x1 cell and no
                  // names a 0x1 cell. The ArrayPtr owns the cell while it is being filled, which
                  // frees it if a string conversion throws.
                  ocos::ArrayPtr cells(oxCreateCellMatrix(names.size(), 1));
                  for (std::size_t i = 0; i < names.size(); ++i) {
                      oxSetCell(cells.get(), i, oxCreateString_UTF16(names[i]));
                  }
                  // release() gives up ownership, as otherwise the ArrayPtr would free the array
                  // that was just stored as the output.
                  storeOutput(nlhs, plhs, cells.release());
              });
}

void registerUiConfigurationClass(ocos::Package* package) {
    package->addClass(std::make_unique<COSUiConfiguration>(), ocos::Package::KeepExisting);
}

}  // namespace dashboard::mi
