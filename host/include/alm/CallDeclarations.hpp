#pragma once

#include <span>
#include <string_view>

// Which calls of the host's services a page that may only watch the dashboard may make. Every
// service declares each of its calls beside its code (`declaredCalls()`): `View` for a call
// that changes nothing a view has no business seeing changed, `Full` for the others. A call a
// service does not declare is `Full`, so that a new call stays out of a view's reach until its
// service says otherwise.
//
// Who calls it: the program's bridge, to decide a view page's request before it reaches the
// module. Constant data: safe on any thread.
namespace alm {

enum class CallScope { View, Full };

struct DeclaredCall {
    std::string_view name;
    CallScope scope;
};

// A service by the class name requests give it ("ArtifactService"), with its declared calls.
struct DeclaredService {
    std::string_view name;
    std::span<const DeclaredCall> calls;
};

// The host's services that the dashboard reaches.
std::span<const DeclaredService> declaredServices();

// Whether `service`'s call `call` is declared `View` among `services`; false for any other
// service or call.
bool isViewCallIn(std::span<const DeclaredService> services, std::string_view service,
                  std::string_view call);

// The same among the host's services.
bool isViewCall(std::string_view service, std::string_view call);

}  // namespace alm
