#pragma once

// What the bridge asks of the view grants the program keeps: which grant a page's token is,
// what that grant is now, and that it was used. The program's grant store implements it; the
// bridge's tests use a fake. A server without one knows only the full token.
//
// Any thread: the server asks from its io_context thread, and never holds a lock of its own
// meanwhile.

#include <string>
#include <string_view>
#include <vector>

namespace orlix::bridge {

class GrantCheck {
  public:
    enum class Verdict { None, Valid, Expired, Revoked };

    struct Grant {
        Verdict verdict = Verdict::None;
        // The grant's, for every verdict but None.
        std::string id;
        std::string label;
        std::vector<std::string> layouts;  // empty: every layout
    };

    virtual ~GrantCheck() = default;
    // Which grant `token` is (None: no grant's).
    virtual Grant match(std::string_view token) const = 0;
    // What the grant `id` is now; None once it is gone.
    virtual Verdict verdictOf(std::string_view id) const = 0;
    // The grant `id` was used now.
    virtual void noteUse(std::string_view id) = 0;
};

}  // namespace orlix::bridge
