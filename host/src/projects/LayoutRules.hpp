#pragma once

#include <optional>
#include <string>

#include "alm/JsonType.hpp"

// The rules a dashboard layout file keeps (docs/layouts.md), checked before the host writes
// one: what the layout store needs to find the layouts, and what the page needs to draw them.
//
// Each check answers the first problem found, in words that name where it is ("layout
// \"Quality\", widget \"coverage\": Position.W must be an integer from 1 to 12"), or none.
// Pure functions: any thread.
namespace alm::detail {

// One layout: the "content" object of an element of "Layouts".
std::optional<std::string> layoutProblem(const JsonType& layout);

// A whole layout file: its envelope ("entries"[0].content.Layouts, an array of
// {"content": layout}, or an object whose members' values are those), every layout, and names
// that are unique in the file.
std::optional<std::string> layoutFileProblem(const JsonType& file);

}  // namespace alm::detail
