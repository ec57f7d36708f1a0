#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "BoundedJsonLines.hpp"
#include "alm/JsonType.hpp"

// What happened in a project, kept with it so that a page opened later (after a restart too)
// can show it: `<project>/dashboard/journal.jsonl`, one entry a line,
// {"seq", "time", "kind", ...what the kind records}, appended by the project's services as the
// events a page shows happen (the kinds: docs/services.md, "Journal"). Bounded, compacted, a
// torn line skipped and an unwritable file kept in memory as BoundedJsonLines does.
//
// "seq" numbers the entries in the order they were recorded, across restarts (it goes on from
// the file's newest), and is what a reader pages by; "time" is ms since the Unix epoch. A
// member of an entry whose JSON text is longer than kMaxMemberBytes (a large configuration
// value) is recorded as null and named in the entry's "omitted", so that no entry nears the
// file's line bound and a reply stays small.
//
// Thread safety: every member may be called from any thread.
namespace metric::detail {

class Journal {
  public:
    static constexpr const char* fileName = "dashboard/journal.jsonl";
    static constexpr std::size_t keptEntries = 5000;
    static constexpr std::size_t kMaxMemberBytes = 4096;
    // What one read answers at most; the reader pages on with "before".
    static constexpr long long kMaxReplyEntries = 500;
    static constexpr long long kDefaultReplyEntries = 100;
    static constexpr std::size_t kMaxReplyBytes = 256 * 1024;

    explicit Journal(const std::filesystem::path& project);

    // Appends an entry of that kind with the members of `fields` (an object). Never throws: a
    // journal that cannot be written keeps its entries in memory, and logs it once.
    void record(const std::string& kind, const alm::JsonType& fields) noexcept;
    // The same for what alone is no reason to write into the project (its opening and
    // closing): while the project has no journal file, the entry waits in memory for the next
    // record(), so that a project that is only looked at is left as it was.
    void recordQuietly(const std::string& kind, const alm::JsonType& fields) noexcept;

    // The reply of ProjectService "getJournal" for its arguments ("from", "to", "kinds",
    // "limit", "before"); throws the services' argument errors for bad ones.
    alm::JsonType read(const alm::JsonType& args) const;

    // The highest configuration version an entry records (0 for none), so that a project
    // opened again goes on counting from there.
    std::uint64_t lastConfigurationVersion() const { return lastConfigurationVersion_; }

  private:
    void add(const std::string& kind, const alm::JsonType& fields, bool quietly) noexcept;

    BoundedJsonLines lines_;
    std::mutex mutex_;  // so that "seq" follows the order of the file's lines
    std::uint64_t lastSeq_ = 0;
    std::uint64_t lastConfigurationVersion_ = 0;
};

}  // namespace metric::detail
