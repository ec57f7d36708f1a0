#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/LogLevel.hpp"
#include "alm/utils/LogParameters.hpp"

// The process-wide logging configuration: which destinations receive records, which domains
// are switched off, what happens on a FATAL record, and how a record's time is written.
//
// Who calls it: the host program (and tests) set it up through the static and setup members
// below; loggers deliver records through output<>(), a template declared here and defined by
// the code that writes records, and host code through the non-template outputTexts().
//
// Threads: every member may be called from any thread. Delivery to the destinations is
// serialised by one mutex, held from before the walk over the destinations until after the
// last one; the destination list is changed only under it. The fatal-error handler runs
// after that mutex is released. A destination must not write log records from inside its
// own callbacks (the delivery mutex is not recursive).
namespace alm::utils {

class LoggerConfig {
  public:
    // One destination of records. The configuration only observes destinations (weakly);
    // whoever adds one keeps it alive, and the first record after it has gone drops it.
    //
    // For each record that a destination takes, the configuration calls, under its delivery
    // mutex: startRecord, then addArgument for the six named arguments (LEVEL_ARG_NAME,
    // DOMAIN_ARG_NAME, FUNCTION_ARG_NAME, LINE_ARG_NAME, TIME_ARG_NAME, MESSAGE_FMT_ARG_NAME,
    // in that order), then addArgument once per positional argument, then finishRecord.
    class Output {
      public:
        virtual ~Output() = default;

        // Whether this destination takes the record, after its filters passed.
        virtual bool matches(const LogParameters& parameters);
        virtual void startRecord(const LogParameters& parameters) = 0;
        // A named argument has `positional` false and `name` one of the six constants; a
        // positional argument has `positional` true and `name` null.
        virtual void addArgument(std::string value, bool positional, const char* name) = 0;
        virtual void finishRecord(const LogParameters& parameters) = 0;
        // Pushes written records to their medium. Called by flushOutputs().
        virtual void flush() {}

        // Applies this destination's filters: the record's level must reach the minimum level
        // set for its domain, or else the destination's general minimum level. Without
        // filters every record passes, whatever its level value.
        bool hasPassedFilters(const LogParameters& parameters) const;

        void setMinimumLevel(LogLevel level);
        void setDomainMinimumLevel(const std::string& domain, LogLevel level);
        void clearFilters();

      private:
        mutable std::mutex filterMutex_;
        std::int64_t minimumLevel_ = INT64_MIN;
        std::map<std::string, std::int32_t, std::less<>> domainMinimumLevels_;
    };

    using FatalErrorHandler = std::function<void()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static const char* const LEVEL_ARG_NAME;
    static const char* const DOMAIN_ARG_NAME;
    static const char* const FUNCTION_ARG_NAME;
    static const char* const LINE_ARG_NAME;
    static const char* const TIME_ARG_NAME;
    static const char* const MESSAGE_FMT_ARG_NAME;

    // Set once logging has been initialised; records are dropped while it is clear.
    static std::atomic<bool> InitializedFlag;

    // The process-wide configuration, or null until configure() or initialize() first ran.
    // Once made it lives until the process ends, so a pointer from get() never dangles.
    static LoggerConfig* get() noexcept;
    // Makes the process-wide configuration if needed, without initialising logging, so that
    // destinations and filters can be set before the first record flows.
    static LoggerConfig& configure();
    // configure(), then sets InitializedFlag.
    static LoggerConfig& initialize();
    // Clears InitializedFlag and puts the configuration back to its first state: no
    // destinations, no domain switched off, the default fatal-error handler, the system
    // clock. Does nothing when there is no configuration.
    static void shutdown();

    LoggerConfig(const LoggerConfig&) = delete;
    LoggerConfig& operator=(const LoggerConfig&) = delete;

    // Adds a destination behind those already present; adding one already present does
    // nothing. Null is refused with std::invalid_argument.
    void addOutput(const std::shared_ptr<Output>& output);
    void removeOutput(const std::shared_ptr<Output>& output);
    // Calls flush() on every live destination.
    void flushOutputs();
    // Entries in the destination list, including destinations that have gone and not yet
    // been dropped by a record.
    std::size_t outputCount();

    // Called after a FATAL record has been delivered. The default handler flushes the
    // destinations; it never ends the process, because a FATAL record may come from outside
    // (a front end's message). An empty handler does nothing.
    void setFatalErrorHandler(FatalErrorHandler handler);

    // Switches a domain's loggers off (false) or on again (true); see Logger::isEnabled.
    void setDomainEnabled(const std::string& domain, bool enabled);
    bool isDomainEnabled(std::string_view domain) const;

    // Replaces the source of record times (null restores the system clock), so that times
    // can be fixed or observed.
    void setClock(Clock clock);
    // The current time as ISO 8601 UTC with milliseconds, e.g. "2026-12-22T14:05:09.123Z".
    std::string generateTime() const;
    static std::string formatTime(std::chrono::system_clock::time_point time);

    // Delivers one record to the destinations. Defined by the code that writes records.
    template <typename... Args>
    void output(LogParameters parameters, Args... args);

    // The same delivery for arguments that are already text, for host code. Returns false
    // (and delivers nothing) when logging is not initialised.
    bool outputTexts(const LogParameters& parameters, const std::vector<std::string>& positional);

  private:
    LoggerConfig();
    void reset();

    // Guards destinations_ and fatalErrorHandler_; held for the whole of a delivery.
    std::mutex mutex_;
    std::vector<std::weak_ptr<Output>> destinations_;
    FatalErrorHandler fatalErrorHandler_;

    mutable std::mutex settingsMutex_;  // guards disabledDomains_ and clock_
    std::set<std::string, std::less<>> disabledDomains_;
    Clock clock_;
};

}  // namespace alm::utils
