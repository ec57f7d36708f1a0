/*
 * Holds the process-wide logging configuration and hands records to its destinations. configure()
 * creates the single instance, initialize() also opens it for records, and shutdown() closes and
 * empties it without destroying it. outputTexts() stamps a record, offers it to each live
 * destination and calls the fatal handler last. mutex_ guards the destinations and the fatal
 * handler, settingsMutex_ the disabled domains and the clock; the code here takes them one after
 * the other, not nested.
 */
#include "alm/utils/LoggerConfig.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "LevelText.hpp"

namespace alm::utils {

const char* const LoggerConfig::LEVEL_ARG_NAME = "level";
const char* const LoggerConfig::DOMAIN_ARG_NAME = "domain";
const char* const LoggerConfig::FUNCTION_ARG_NAME = "function";
const char* const LoggerConfig::LINE_ARG_NAME = "line";
const char* const LoggerConfig::TIME_ARG_NAME = "time";
const char* const LoggerConfig::MESSAGE_FMT_ARG_NAME = "messageFormat";

std::atomic<bool> LoggerConfig::InitializedFlag{false};

namespace {

// Never destroyed: records may still be written while static objects are being torn down at
// exit, and get() must not hand out a pointer to a destroyed configuration.
std::atomic<LoggerConfig*> instance{nullptr};

// Log parameters may carry null texts, which std::string and std::string_view cannot be built
// from.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// ---- Output ---------------------------------------------------------------------------

bool LoggerConfig::Output::matches(const LogParameters&) {
    return true;
}

// A level set for the domain replaces the general minimum instead of adding to it, so it can be
// stricter or more lenient. With a general minimum of ERROR and DEBUG set for "net", a "net" INFO
// record passes.
bool LoggerConfig::Output::hasPassedFilters(const LogParameters& parameters) const {
    const auto level = static_cast<std::int64_t>(parameters.level);
    std::lock_guard lock(filterMutex_);
    const auto found = domainMinimumLevels_.find(std::string_view(orEmpty(parameters.domain)));
    if (found != domainMinimumLevels_.end()) {
        return level >= found->second;
    }
    return level >= minimumLevel_;
}

void LoggerConfig::Output::setMinimumLevel(LogLevel level) {
    std::lock_guard lock(filterMutex_);
    minimumLevel_ = static_cast<std::int32_t>(level);
}

void LoggerConfig::Output::setDomainMinimumLevel(const std::string& domain, LogLevel level) {
    std::lock_guard lock(filterMutex_);
    domainMinimumLevels_[domain] = static_cast<std::int32_t>(level);
}

void LoggerConfig::Output::clearFilters() {
    std::lock_guard lock(filterMutex_);
    // Lower than any level, so without filters each record passes.
    minimumLevel_ = INT64_MIN;
    domainMinimumLevels_.clear();
}

// ---- LoggerConfig ---------------------------------------------------------------------

LoggerConfig::LoggerConfig() {
    reset();
}

LoggerConfig* LoggerConfig::get() noexcept {
    return instance.load(std::memory_order_acquire);
}

LoggerConfig& LoggerConfig::configure() {
    // Initialization of a local static runs once even with concurrent first callers. The pointer
    // is published after construction, and the release store pairs with the acquire load in get(),
    // so other threads see a complete object.
    static LoggerConfig* const made = [] {
        auto* config = new LoggerConfig();
        instance.store(config, std::memory_order_release);
        return config;
    }();
    return *made;
}

LoggerConfig& LoggerConfig::initialize() {
    LoggerConfig& config = configure();
    // Set last, so the instance exists before outputTexts() starts accepting records. Destinations
    // can be added through configure() beforehand.
    InitializedFlag.store(true, std::memory_order_release);
    return config;
}

void LoggerConfig::shutdown() {
    // Cleared before the reset so that new records are turned away first. References from
    // configure() stay valid, but destinations and settings must be set up again after another
    // initialize().
    InitializedFlag.store(false, std::memory_order_release);
    if (LoggerConfig* config = get()) {
        config->reset();
    }
}

void LoggerConfig::reset() {
    {
        std::lock_guard lock(mutex_);
        destinations_.clear();
        // The default handler flushes the destinations. It may capture `this` because the instance
        // is never destroyed.
        fatalErrorHandler_ = [this] { flushOutputs(); };
    }
    std::lock_guard lock(settingsMutex_);
    disabledDomains_.clear();
    clock_ = nullptr;
}

void LoggerConfig::addOutput(const std::shared_ptr<Output>& output) {
    if (!output) {
        throw std::invalid_argument("LoggerConfig::addOutput: null destination");
    }
    std::lock_guard lock(mutex_);
    // Destinations are held weakly, so the caller must keep the shared pointer alive. Expired
    // entries lock to null and cannot match, since `output` is not null here.
    const bool present = std::any_of(destinations_.begin(), destinations_.end(),
                                     [&](const auto& weak) { return weak.lock() == output; });
    if (!present) {
        destinations_.push_back(output);
    }
}

void LoggerConfig::removeOutput(const std::shared_ptr<Output>& output) {
    std::lock_guard lock(mutex_);
    std::erase_if(destinations_, [&](const auto& weak) {
        const auto live = weak.lock();
        // Also drops expired entries; a null `output` therefore removes just those.
        return !live || live == output;
    });
}

void LoggerConfig::flushOutputs() {
    std::lock_guard lock(mutex_);
    for (const auto& weak : destinations_) {
        if (const auto output = weak.lock()) {
            output->flush();
        }
    }
}

// Counts expired destinations too, until removeOutput() or outputTexts() drops them.
std::size_t LoggerConfig::outputCount() {
    std::lock_guard lock(mutex_);
    return destinations_.size();
}

void LoggerConfig::setFatalErrorHandler(FatalErrorHandler handler) {
    std::lock_guard lock(mutex_);
    fatalErrorHandler_ = std::move(handler);
}

void LoggerConfig::setDomainEnabled(const std::string& domain, bool enabled) {
    std::lock_guard lock(settingsMutex_);
    if (enabled) {
        disabledDomains_.erase(domain);
    } else {
        disabledDomains_.insert(domain);
    }
}

// Domains are enabled unless listed as disabled, so an unknown name gives true. outputTexts() does
// not ask this; Logger::isEnabled() does.
bool LoggerConfig::isDomainEnabled(std::string_view domain) const {
    std::lock_guard lock(settingsMutex_);
    return disabledDomains_.find(domain) == disabledDomains_.end();
}

void LoggerConfig::setClock(Clock clock) {
    std::lock_guard lock(settingsMutex_);
    clock_ = std::move(clock);
}

std::string LoggerConfig::generateTime() const {
    std::chrono::system_clock::time_point now;
    {
        std::lock_guard lock(settingsMutex_);
        now = clock_ ? clock_() : std::chrono::system_clock::now();
    }
    return formatTime(now);
}

std::string LoggerConfig::formatTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounds down instead of towards zero, so times before 1970 work too: 1 ms before the epoch
    // gives 1969-12-31T23:59:59.999Z, not a negative fraction.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    char text[48];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// Returns false only when logging is not initialized. True does not mean that a destination took
// the record, as filters may have refused it everywhere.
bool LoggerConfig::outputTexts(const LogParameters& parameters,
                               const std::vector<std::string>& positional) {
    if (!InitializedFlag.load(std::memory_order_acquire)) {
        return false;
    }
    // Taken once before the loop, so all destinations show the same time for a record.
    const std::string time = generateTime();
    const std::string level = detail::levelText(parameters.level);
    const std::string line = std::to_string(parameters.line);
    FatalErrorHandler fatalHandler;
    {
        std::lock_guard lock(mutex_);
        for (auto it = destinations_.begin(); it != destinations_.end();) {
            // The strong reference keeps the destination alive until its record is finished, even
            // if its owner lets go meanwhile.
            const std::shared_ptr<Output> output = it->lock();
            if (!output) {
                it = destinations_.erase(it);
                continue;
            }
            // Advanced before the filter check, whose `continue` would otherwise loop on the same
            // entry. The erase branch already moved on to the next one.
            ++it;
            if (!output->hasPassedFilters(parameters) || !output->matches(parameters)) {
                continue;
            }
            output->startRecord(parameters);
            output->addArgument(level, false, LEVEL_ARG_NAME);
            output->addArgument(orEmpty(parameters.domain), false, DOMAIN_ARG_NAME);
            output->addArgument(orEmpty(parameters.function), false, FUNCTION_ARG_NAME);
            output->addArgument(line, false, LINE_ARG_NAME);
            output->addArgument(time, false, TIME_ARG_NAME);
            output->addArgument(orEmpty(parameters.messageFormat), false, MESSAGE_FMT_ARG_NAME);
            for (const auto& argument : positional) {
                output->addArgument(argument, true, nullptr);
            }
            output->finishRecord(parameters);
        }
        if (parameters.level == LogLevel::FATAL) {
            // Copied here and called after the lock is released, because the default handler,
            // flushOutputs(), takes mutex_ itself. By then the fatal record has reached the
            // destinations.
            fatalHandler = fatalErrorHandler_;
        }
    }
    if (fatalHandler) {
        fatalHandler();
    }
    return true;
}

}  // namespace alm::utils
