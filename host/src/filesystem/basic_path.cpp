/*
 * Joins, splits and normalises slash-separated paths as text, without checking that anything
 * exists. The file system is consulted only for the working directory, when a relative path is to
 * be made absolute. Both extract functions trim trailing separators first, so "/a/b/" and "/a/b"
 * split alike. Paths stay in ustring form until they are converted to UTF-8 for access.
 */
#include "fl/filesystem/basic_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "fl/i18n/Unicode.hpp"

namespace fl::filesystem {

namespace {

constexpr char16_t separator = u'/';

// The text without trailing separators, but "/" stays "/".
ustring withoutTrailingSeparators(const ustring& path) {
    auto end = path.find_last_not_of(separator);
    if (end == ustring::npos) {
        return path.empty() ? ustring() : ustring(1, separator);
    }
    return path.substr(0, end + 1);
}

ustring currentDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return i18n::utf8_to_ustring(buffer.data());
        }
        // ERANGE means that the buffer was too small, so it is doubled and tried again; other
        // errors are final.
        if (errno != ERANGE) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot read the current working directory");
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string basic_path::utf8() const {
    return i18n::ustring_to_utf8(text_);
}

basic_path basic_path::parent_path() const {
    return detail::extract_parent_path(text_);
}

basic_path basic_path::filename() const {
    return detail::extract_filename(text_);
}

basic_path& basic_path::operator/=(const basic_path& other) {
    // Leading separators of the right side are dropped, so "/a" joined with "/b" gives "/a/b";
    // std::filesystem would replace the left side instead.
    const auto start = other.text_.find_first_not_of(separator);
    if (start == ustring::npos) {
        return *this;  // nothing (or only separators) to join
    }
    if (!text_.empty() && text_.back() != separator) {
        text_ += separator;
    }
    text_.append(other.text_, start, ustring::npos);
    return *this;
}

namespace detail {

ustring make_native_form(const ustring& path, bool makeAbsolute) {
    if (path.empty()) {
        return {};
    }
    ustring input = path;
    if (makeAbsolute && input.front() != separator) {
        input = currentDirectory() + separator + input;
    }
    const bool absolute = input.front() == separator;
    ustring out;
    std::size_t pos = 0;
    // After the last segment pos is size() + 1, which ends the loop. With a trailing separator pos
    // equals size() once more, where substr() is still valid and yields an empty segment.
    while (pos <= input.size()) {
        auto next = input.find(separator, pos);
        if (next == ustring::npos) {
            next = input.size();
        }
        const ustring segment = input.substr(pos, next - pos);
        pos = next + 1;
        // "/a//./b/" becomes "/a/b". A ".." is kept, because removing it with the segment before
        // it could name a different file when that segment is a symbolic link.
        if (segment.empty() || segment == u".") {
            continue;
        }
        if (!out.empty() || absolute) {
            out += separator;
        }
        out += segment;
    }
    if (out.empty()) {
        return absolute ? ustring(1, separator) : ustring(u".");
    }
    return out;
}

std::string make_native_access_form_with_cleanup(const basic_path& path) {
    return i18n::ustring_to_utf8(make_native_form(path.native(), false));
}

ustring extract_parent_path(const ustring& path) {
    const ustring trimmed = withoutTrailingSeparators(path);
    const auto last = trimmed.find_last_of(separator);
    if (last == ustring::npos) {
        return {};
    }
    if (trimmed == u"/") {
        return {};
    }
    // Skips the whole run of separators before the name: "a//b" gives "a". For "/a" nothing
    // precedes the run, so the parent is "/".
    const auto end = trimmed.find_last_not_of(separator, last);
    return end == ustring::npos ? ustring(1, separator) : trimmed.substr(0, end + 1);
}

ustring extract_filename(const ustring& path) {
    const ustring trimmed = withoutTrailingSeparators(path);
    // The root has no filename, just as it has no parent above.
    if (trimmed == u"/") {
        return {};
    }
    const auto last = trimmed.find_last_of(separator);
    return last == ustring::npos ? trimmed : trimmed.substr(last + 1);
}

}  // namespace detail

}  // namespace fl::filesystem
