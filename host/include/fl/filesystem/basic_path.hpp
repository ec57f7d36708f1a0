#pragma once

#include <compare>
#include <string>

#include "fl/ustring.hpp"

// Host file-system paths: POSIX paths with "/" as separator, held as UTF-16 text.
//
// A basic_path is a value: the text exactly as given (no normalisation on construction;
// detail::make_native_form() normalises). Joining with operator/ puts one "/" between the
// parts; an empty part is not joined, and a leading "/" on the right part does not replace the
// left part (so a joined name cannot escape the folder it is joined to by being absolute).
//
// The functions here are pure text operations: safe on any thread, never touch the disk.
namespace fl::filesystem {

class basic_path {
  public:
    basic_path() = default;
    basic_path(ustring text) : text_(std::move(text)) {}  // NOLINT: implicit like a path type
    basic_path(const char16_t* text) : text_(text) {}     // NOLINT

    // The path's text (UTF-16). string() and native() give the same text on this platform.
    const ustring& native() const { return text_; }
    const ustring& string() const { return text_; }
    // The text as UTF-8, for messages and the operating system.
    std::string utf8() const;

    bool empty() const { return text_.empty(); }
    bool is_absolute() const { return !text_.empty() && text_.front() == u'/'; }

    basic_path parent_path() const;
    basic_path filename() const;

    basic_path& operator/=(const basic_path& other);
    friend basic_path operator/(basic_path left, const basic_path& right) {
        left /= right;
        return left;
    }

    friend bool operator==(const basic_path&, const basic_path&) = default;
    friend std::strong_ordering operator<=>(const basic_path& a, const basic_path& b) {
        return a.text_.compare(b.text_) <=> 0;
    }

  private:
    ustring text_;
};

namespace detail {

// The host's normal form of a path: repeated "/" collapsed, "." segments removed, no trailing
// "/" (except the root "/"). ".." is kept (folding it is wrong across symbolic links). With
// `makeAbsolute`, a relative path is taken relative to the current working directory. An empty
// text stays empty.
ustring make_native_form(const ustring& path, bool makeAbsolute = true);

// The form the operating system opens: the native form (not made absolute) as UTF-8 bytes.
// Text that is not valid UTF-16 gets U+FFFD in place of the bad units.
std::string make_native_access_form_with_cleanup(const basic_path& path);

// Text before the last "/" ("/" for "/name", "" for "name"); trailing "/" are ignored.
ustring extract_parent_path(const ustring& path);
// Text after the last "/" ("" for "" and "/"); trailing "/" are ignored.
ustring extract_filename(const ustring& path);

}  // namespace detail

}  // namespace fl::filesystem
