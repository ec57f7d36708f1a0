#include "Journal.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include "ProjectData.hpp"
#include "runtime/HostLog.hpp"

namespace metric::detail {

using alm::JsonType;

namespace {

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t unsignedMember(const JsonType& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_number_integer() && *found >= 0
               ? found->get<std::uint64_t>()
               : 0;
}

// What a read asks for.
struct Query {
    std::int64_t from = std::numeric_limits<std::int64_t>::min();  // "time" at least
    std::int64_t to = std::numeric_limits<std::int64_t>::max();    // "time" below
    std::optional<std::set<std::string>> kinds;
    std::uint64_t before = std::numeric_limits<std::uint64_t>::max();  // "seq" below
    std::size_t limit = Journal::kDefaultReplyEntries;

    bool matches(const JsonType& entry) const {
        const auto time = entry.find("time");
        const auto kind = entry.find("kind");
        if (time == entry.end() || !time->is_number_integer() || kind == entry.end() ||
            !kind->is_string()) {
            return false;
        }
        const auto at = time->get<std::int64_t>();
        return at >= from && at < to && unsignedMember(entry, "seq") < before &&
               (!kinds || kinds->contains(kind->get<std::string>()));
    }
};

Query queryOf(const JsonType& args) {
    constexpr long long lowest = std::numeric_limits<long long>::min();
    constexpr long long highest = std::numeric_limits<long long>::max();
    Query query;
    query.from = alm::detail::optionalInteger(args, "from", query.from, lowest, highest);
    query.to = alm::detail::optionalInteger(args, "to", query.to, lowest, highest);
    query.limit = std::size_t(alm::detail::optionalInteger(
        args, "limit", Journal::kDefaultReplyEntries, 1, Journal::kMaxReplyEntries));
    if (args.is_object() && args.contains("before")) {
        query.before = std::uint64_t(alm::detail::optionalInteger(args, "before", 1, 1, highest));
    }
    if (args.is_object() && args.contains("kinds")) {
        const JsonType& kinds = args.at("kinds");
        if (!kinds.is_array()) {
            alm::detail::throwInvalid("kinds", "expected an array of names");
        }
        query.kinds.emplace();
        for (const auto& kind : kinds) {
            if (!kind.is_string()) {
                alm::detail::throwInvalid("kinds", "expected an array of names");
            }
            query.kinds->insert(kind.get<std::string>());
        }
    }
    return query;
}

}  // namespace

Journal::Journal(const std::filesystem::path& project)
    : lines_(project, fileName, keptEntries, "the journal") {
    lines_.visitNewestFirst([&](const JsonType& entry) {
        lastSeq_ = std::max(lastSeq_, unsignedMember(entry, "seq"));
        lastConfigurationVersion_ =
            std::max(lastConfigurationVersion_, unsignedMember(entry, "configurationVersion"));
        return true;
    });
}

void Journal::record(const std::string& kind, const JsonType& fields) noexcept {
    add(kind, fields, false);
}

void Journal::recordQuietly(const std::string& kind, const JsonType& fields) noexcept {
    add(kind, fields, true);
}

void Journal::add(const std::string& kind, const JsonType& fields, bool quietly) noexcept {
    try {
        std::lock_guard lock(mutex_);
        JsonType entry = {{"seq", lastSeq_ + 1}, {"time", nowMillis()}, {"kind", kind}};
        JsonType omitted = JsonType::array();
        for (const auto& [name, value] : fields.items()) {
            const bool tooLong = value.dump().size() > kMaxMemberBytes;
            entry[name] = tooLong ? JsonType() : value;
            if (tooLong) {
                omitted.push_back(name);
            }
        }
        if (!omitted.empty()) {
            entry["omitted"] = std::move(omitted);
        }
        if (quietly) {
            lines_.appendDeferred(entry);
        } else {
            lines_.append(entry);
        }
        ++lastSeq_;
        lastConfigurationVersion_ =
            std::max(lastConfigurationVersion_, unsignedMember(entry, "configurationVersion"));
    } catch (const std::exception& error) {
        orlix::host::detail::logHostError(
            "metric", "a \"" + kind + "\" entry was not journaled: " + error.what());
    } catch (...) {
        orlix::host::detail::logHostError("metric", "a \"" + kind + "\" entry was not journaled");
    }
}

JsonType Journal::read(const JsonType& args) const {
    const Query query = queryOf(args);
    std::vector<JsonType> newestFirst;
    std::size_t bytes = 0;
    JsonType earlier = nullptr;  // set once a match is left for the next page
    lines_.visitNewestFirst([&](const JsonType& entry) {
        if (!query.matches(entry)) {
            return true;
        }
        const std::size_t size = entry.dump().size();
        if (newestFirst.size() == query.limit ||
            (!newestFirst.empty() && bytes + size > kMaxReplyBytes)) {
            earlier = unsignedMember(newestFirst.back(), "seq");
            return false;
        }
        bytes += size;
        newestFirst.push_back(entry);
        return true;
    });
    JsonType entries = JsonType::array();
    for (auto entry = newestFirst.rbegin(); entry != newestFirst.rend(); ++entry) {
        entries.push_back(std::move(*entry));
    }
    return {{"entries", std::move(entries)}, {"earlier", std::move(earlier)}};
}

}  // namespace metric::detail
