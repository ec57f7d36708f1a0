#pragma once

#include <cstddef>
#include <string>

// An object that wants to hear of the host's exit.
//
// Components (a loaded module, for instance) derive from it, give it a unique name and register
// it with the ShutdownRegistry. The registry calls it on the thread that ends the host (the main
// thread in the program). The registry never deletes an object: whoever made it owns it and
// unregisters it before deleting it. Allocation goes through the host library's operator new and
// delete, so an object made by one library may be freed by another.
class ShutdownObject {
  public:
    explicit ShutdownObject(std::string name);
    virtual ~ShutdownObject();

    // Whether the object is ready for the host to exit. `forced`: the exit goes ahead whatever
    // the answer, so the object should only get ready. Default: ready.
    virtual bool exitState(bool forced) const;
    // Whether the object agrees to an exit that may still be refused: exitState(false).
    virtual bool isOkToExit() const;
    // Closes the object's windows; whether all were closed. Default: it has none, true.
    virtual bool closeAllWindows() const;
    // Exit, first round: every registered object's onShutdown runs before any onFinalShutdown.
    virtual void onShutdown();
    // Exit, last round: after every object's onShutdown.
    virtual void onFinalShutdown();

    const std::string& name() const { return name_; }

    static void* operator new(std::size_t size);
    static void operator delete(void* pointer) noexcept;

    ShutdownObject(const ShutdownObject&) = delete;
    ShutdownObject& operator=(const ShutdownObject&) = delete;

  private:
    std::string name_;
};
