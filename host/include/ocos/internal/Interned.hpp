#pragma once

#include <functional>
#include <string>
#include <string_view>

// Interned names: class and package names are compared often (every bound-object lookup), so
// each distinct text is stored once for the life of the process and compared by address.
//
// makeInterned may be called on any thread; an InternedName is a plain value, safe to copy
// between threads, and stays valid until the process ends.
namespace ocos::internal {

class InternedName {
  public:
    InternedName() = default;

    const std::string& str() const;
    bool empty() const { return text_ == nullptr || text_->empty(); }

    friend bool operator==(InternedName a, InternedName b) { return a.text_ == b.text_; }

  private:
    friend InternedName makeInterned(std::string_view text);
    explicit InternedName(const std::string* text) : text_(text) {}

    const std::string* text_ = nullptr;  // owned by the process-wide table, never freed
};

InternedName makeInterned(std::string_view text);

}  // namespace ocos::internal
