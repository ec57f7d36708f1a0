#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

// A Lua 5.4 state with the host's libraries: the standard libraries, the class system by
// package (ClassBridge), `host`, `connector`, `project` and `log`; while it exists, the
// module's layout store follows the projects' own layout files (LayoutFileBinding.hpp).
//
// Who uses it: the program, for its startup script and the scripts it is given. Scripts run
// on the calling thread, which must be the host's main thread; the host must be running while
// the script host exists.
//
// A script's os.exit(code) does not end the process: it unwinds the script (ScriptExit.hpp),
// and the program, which asks exitRequested() after each script and main-thread task, ends in
// order with that code.
//
// Closing (the destructor) undoes what scripts set up: their host functions are undefined,
// their subscriptions closed, their log capture removed, and the objects they still hold
// released by collection.
namespace orlix::lua {

struct ScriptContext;
class LayoutFileBinding;

// A script's error: the Lua error text with its traceback.
class ScriptError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ScriptHost {
  public:
    ScriptHost();
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // For the program's own additions (globals, functions).
    lua_State* state() const { return state_; }

    // Pumping in scripts stops and raises once `stop` holds.
    void setStopRequested(std::function<bool()> stop);

    // Runs a script file. Its arguments are the chunk's `...` and the global `arg` (arg[0] the
    // file). Throws ScriptError when the script raises an error, or when it ends with an error
    // of a callback not yet reported to it; not when it ended by requesting an exit.
    void runFile(const std::filesystem::path& file, const std::vector<std::string>& args = {});

    // The code of the exit a script requested with os.exit (from wherever it called it), if
    // one did.
    std::optional<int> exitRequested() const;

    // The error of a callback that ran since the last script or pump and was not raised.
    std::optional<std::string> takeCallbackError();

  private:
    void run(int loadStatus, int argumentCount);

    std::shared_ptr<ScriptContext> context_;
    lua_State* state_ = nullptr;
    // Projects with a layout file of their own show it, in every program that runs scripts.
    std::unique_ptr<LayoutFileBinding> layoutFiles_;
};

}  // namespace orlix::lua
