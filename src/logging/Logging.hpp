#pragma once

// The front half of every log record the module writes: the definitions of the logging
// templates that the host declares, and the level vocabulary. Include this (not the host's
// headers alone) wherever a Logger writes.

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alm/utils/LogLevel.hpp"
#include "alm/utils/LogParameters.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "fl/i18n/Unicode.hpp"
#include "fl/ustring.hpp"

namespace dashboard {

// "DEBUG" .. "FATAL" for levels 1..5, "NONE" for every other value. Never null.
const char* levelToString(alm::utils::LogLevel level) noexcept;

// Level names to levels, for names that arrive as text; exact and case-sensitive, and
// "NONE" is not a name. Built when the module is loaded, read-only afterwards.
extern const std::unordered_map<std::string, alm::utils::LogLevel> logLevelsByName;

namespace logging_detail {

inline std::string toRecordText(std::string&& text) {
    return std::move(text);
}
inline std::string toRecordText(ustring&& text) {
    return fl::i18n::ustring_to_utf8(text);
}

template <typename T>
inline constexpr bool isRecordArgument =
    std::is_same_v<T, std::string> || std::is_same_v<T, ustring>;

// The texts of one record, made once for the first destination that takes it.
struct RecordTexts {
    std::string level;
    std::string domain;
    std::string function;
    std::string line;
    std::string messageFormat;
    std::vector<std::string> positional;
};

inline const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace logging_detail
}  // namespace dashboard

namespace alm::utils {

template <typename... Args>
void Logger::log(const char* function, int line, LogLevel level, const char* messageFormat,
                 Args... args) const {
    if (!isEnabled()) {
        return;
    }
    LoggerConfig* config = LoggerConfig::get();
    if (config == nullptr) {
        return;
    }
    config->output(LogParameters{level, domain_.c_str(), function, line, messageFormat, items_},
                   std::move(args)...);
}

template <typename... Args>
void Logger::info(const char* function, int line, const char* messageFormat, Args... args) const {
    log(function, line, LogLevel::INFO, messageFormat, std::move(args)...);
}

template <typename... Args>
void LoggerConfig::output(LogParameters parameters, Args... args) {
    static_assert((dashboard::logging_detail::isRecordArgument<Args> && ...),
                  "log arguments are std::string or ustring");
    using dashboard::logging_detail::orEmpty;
    if (!InitializedFlag.load(std::memory_order_acquire)) {
        return;
    }
    // Taken before locking, so that the clock is never read under the delivery mutex.
    const std::string time = generateTime();
    FatalErrorHandler fatalHandler;
    {
        std::lock_guard lock(mutex_);
        std::optional<dashboard::logging_detail::RecordTexts> texts;
        for (auto it = destinations_.begin(); it != destinations_.end();) {
            const std::shared_ptr<Output> output = it->lock();
            if (!output) {
                it = destinations_.erase(it);
                continue;
            }
            ++it;
            if (!output->hasPassedFilters(parameters) || !output->matches(parameters)) {
                continue;
            }
            if (!texts) {
                texts.emplace(dashboard::logging_detail::RecordTexts{
                    dashboard::levelToString(parameters.level),
                    orEmpty(parameters.domain),
                    orEmpty(parameters.function),
                    std::to_string(parameters.line),
                    orEmpty(parameters.messageFormat),
                    {}});
                texts->positional.reserve(sizeof...(Args));
                (texts->positional.push_back(
                     dashboard::logging_detail::toRecordText(std::move(args))),
                 ...);
            }
            output->startRecord(parameters);
            output->addArgument(texts->level, false, LEVEL_ARG_NAME);
            output->addArgument(texts->domain, false, DOMAIN_ARG_NAME);
            output->addArgument(texts->function, false, FUNCTION_ARG_NAME);
            output->addArgument(texts->line, false, LINE_ARG_NAME);
            output->addArgument(time, false, TIME_ARG_NAME);
            output->addArgument(texts->messageFormat, false, MESSAGE_FMT_ARG_NAME);
            for (const auto& argument : texts->positional) {
                output->addArgument(argument, true, nullptr);
            }
            output->finishRecord(parameters);
        }
        if (parameters.level == LogLevel::FATAL) {
            // Copied under the mutex, called after it: the handler may flush the destinations.
            fatalHandler = fatalErrorHandler_;
        }
    }
    if (fatalHandler) {
        fatalHandler();
    }
}

}  // namespace alm::utils
