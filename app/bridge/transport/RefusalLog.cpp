#include "bridge/transport/RefusalLog.hpp"

#include <algorithm>

namespace orlix::bridge {

namespace {

// "10 s", or "250 ms" for the short intervals of tests.
std::string durationText(std::chrono::milliseconds interval) {
    if (interval.count() % 1000 == 0) {
        return std::to_string(interval.count() / 1000) + " s";
    }
    return std::to_string(interval.count()) + " ms";
}

}  // namespace

RefusalLog::RefusalLog(const boost::asio::any_io_executor& executor,
                       std::chrono::milliseconds interval, Writer write, Counter count)
    : timer_(executor), interval_(interval), write_(std::move(write)), count_(std::move(count)) {}

void RefusalLog::record(std::string_view kind, std::string_view line) {
    if (count_) {
        count_(kind);
    }
    if (!inBurst_) {
        inBurst_ = true;
        write_(line);
        timer_.arm(interval_, weak_from_this(), [](RefusalLog& log) { log.intervalEnded(); });
        return;
    }
    const auto counted = std::find_if(counts_.begin(), counts_.end(),
                                      [&](const auto& entry) { return entry.first == kind; });
    if (counted != counts_.end()) {
        ++counted->second;
    } else {
        counts_.emplace_back(kind, 1);
    }
}

void RefusalLog::flush() {
    timer_.cancel();
    writeSummary();
    inBurst_ = false;
}

void RefusalLog::intervalEnded() {
    if (counts_.empty()) {
        inBurst_ = false;
        return;
    }
    writeSummary();
    timer_.arm(interval_, weak_from_this(), [](RefusalLog& log) { log.intervalEnded(); });
}

void RefusalLog::writeSummary() {
    if (counts_.empty()) {
        return;
    }
    std::size_t total = 0;
    std::string kinds;
    for (const auto& [kind, count] : counts_) {
        total += count;
        kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    write_(std::to_string(total) + " more refusal" + (total == 1 ? "" : "s") + " in the last " +
           durationText(interval_) + ": " + kinds);
    counts_.clear();
}

}  // namespace orlix::bridge
