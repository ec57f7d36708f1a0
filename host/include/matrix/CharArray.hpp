#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The host's character array as a host function receives it: a 1-by-N row of 16-bit units.
//
// matrix::create makes one from the bytes of a narrow text, one unit per byte (the byte's
// unsigned value), so the original bytes can always be recovered exactly with bytes(),
// whatever their encoding. A value type; safe to copy between threads.
namespace matrix {

class CharArray {
  public:
    CharArray() = default;
    explicit CharArray(std::u16string units) : units_(std::move(units)) {}

    std::size_t size() const { return units_.size(); }
    const std::u16string& units() const { return units_; }

    // The bytes the array was made from. Units above 0xFF (an array not made by create) become
    // '?', since they have no byte form.
    std::string bytes() const;

    friend bool operator==(const CharArray&, const CharArray&) = default;

  private:
    std::u16string units_;
};

CharArray create(const std::string& text);

}  // namespace matrix
