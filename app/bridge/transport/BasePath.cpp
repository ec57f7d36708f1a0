#include "bridge/transport/BasePath.hpp"

namespace orlix::bridge {

namespace {

bool isSegmentCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isValidSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") {
        return false;
    }
    for (const char c : segment) {
        if (!isSegmentCharacter(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<BasePath> BasePath::parse(std::string_view text) {
    if (text.empty() || text.front() != '/' || text.size() > 256) {
        return std::nullopt;
    }
    std::string normalised(text);
    if (normalised.back() != '/') {
        normalised += '/';
    }
    std::string_view rest = std::string_view(normalised).substr(1);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (!isValidSegment(rest.substr(0, slash))) {
            return std::nullopt;
        }
        rest.remove_prefix(slash + 1);
    }
    return BasePath(std::move(normalised));
}

BasePath::Place BasePath::placeOf(std::string_view target) const {
    if (isRoot() || target.starts_with(text_)) {
        return Place::Inside;
    }
    const std::string_view bare = std::string_view(text_).substr(0, text_.size() - 1);
    const std::string_view path = target.substr(0, target.find('?'));
    return path == bare ? Place::Bare : Place::Outside;
}

std::string_view BasePath::local(std::string_view target) const {
    return target.substr(text_.size() - 1);
}

}  // namespace orlix::bridge
