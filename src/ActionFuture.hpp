#pragma once

// The pending result of an action or state query that host code asked the web front end for.
//
// A passive record: it owns no thread, timer or callback, and nothing in the module waits on
// it. UiService hands one out (keeping only a weak reference) and completes it when the front
// end's matching event arrives; host code reads it through the host class
// "dashboard.internal.ActionFuture". The timeout is information for host code only: a future
// past its final timeout still completes when its event arrives.
//
// Threads: no locking, by design. Host code creates futures and reads their properties on the
// host's main thread, and the front-end event that writes them is a UiService service call
// scheduled on the main thread; the process-wide default timeout is read (by the host
// bindings) and written (by host code) on the main thread only. Code that touches a future or
// the default timeout from another thread must bring its own synchronisation.

#include <cstdint>
#include <string>

#include "fl/ustring.hpp"
#include "ocos/factory/full/Wrappable.hpp"

namespace dashboard {

enum class ActionStatus : std::int32_t {
    STARTED = 0,
    COMPLETED = 1,
    ERRORED = 2,
};

// "STARTED", "COMPLETED" or "ERRORED".
ustring actionStatusText(ActionStatus status);

class ActionFuture : public ocos::factory::full::StdShareable {
  public:
    // Created STARTED, with value "null" and the current system time as its timestamp.
    ActionFuture(const ustring& resolveEvent, double timeout);
    // The same with a given creation time (milliseconds since the Unix epoch).
    ActionFuture(const ustring& resolveEvent, double timeout, std::int64_t timestampMs);
    ~ActionFuture() override;

    int getSharingType() const override { return 0; }
    std::string getFullyQualifiedOcosTypeName() const override;

    ustring getValue() const { return value; }
    void setValue(const ustring& newValue) { value = newValue; }

    ActionStatus getStatus() const { return status; }
    void setStatus(ActionStatus newStatus) { status = newStatus; }
    ustring getStatusText() const { return actionStatusText(status); }

    double getTimeout() const { return timeout; }
    // Any value is stored as given; the module never acts on it.
    void setTimeout(double newTimeout) { timeout = newTimeout; }

    // Creation time in milliseconds since the Unix epoch.
    std::int64_t getTimestamp() const { return timestamp; }
    // The deadline in whole seconds since the Unix epoch.
    std::uint64_t getFinalTimeout() const { return finalTimeout(timestamp, timeout); }

    // (timestampMs + timeout * 1000) / 1000 in double arithmetic, truncated toward zero; a
    // result below zero (or NaN) gives 0, one beyond the uint64 range its maximum.
    static std::uint64_t finalTimeout(std::int64_t timestampMs, double timeoutSeconds);

    // The timeout given to futures that host code creates without one (60 s initially).
    static void setDefaultTimeout(double seconds);
    static double getDefaultTimeout();

    // The system clock now, in whole milliseconds since the Unix epoch.
    static std::int64_t nowMs();

  private:
    ustring value;
    ustring resolveEvent;  // kept for the record; nothing reads it back
    ActionStatus status;
    double timeout;
    std::int64_t timestamp;
};

}  // namespace dashboard
