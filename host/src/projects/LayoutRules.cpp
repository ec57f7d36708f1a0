#include "LayoutRules.hpp"

#include <set>
#include <string_view>

namespace alm::detail {

namespace {

using Problem = std::optional<std::string>;

// The kinds the page draws: the build writes them from the page's list of kinds.
const std::set<std::string, std::less<>>& widgetKinds() {
    static const std::set<std::string, std::less<>> kinds = {
#include "WidgetKinds.inc"
    };
    return kinds;
}

bool isNonEmptyString(const JsonType& value) {
    // The type test must come first, since get_ref throws when the value is not a string.
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Whether `object` has no member `key` or one of the given kind.
template <class IsKind>
bool optionalMember(const JsonType& object, std::string_view key, IsKind isKind) {
    // A member that is present but null still goes to isKind, so "Title": null is a problem while
    // a missing Title is not.
    const auto found = object.find(key);
    return found == object.end() || isKind(*found);
}

bool isStringArray(const JsonType& value) {
    if (!value.is_array()) {
        return false;
    }
    // An empty array passes, so "refreshOn": [] is accepted. The strings themselves may be empty
    // too.
    for (const auto& element : value) {
        if (!element.is_string()) {
            return false;
        }
    }
    return true;
}

// An integer member of `object` in [low, high], or a problem naming it.
Problem integerProblem(const JsonType& object, const char* key, long long low, long long high,
                       const std::string& where) {
    const auto found = object.find(key);
    // A float such as 3.0 does not count as an integer. Values above the long long range are
    // stored unsigned and wrap when converted: 18446744073709551615 becomes -1, which a range with
    // a negative low could accept. The unsigned comparison rules that out. It needs a high of 0 or
    // more, since a negative one would turn into a huge limit in the cast.
    const bool fits = found != object.end() && found->is_number_integer() &&
                      found->get<long long>() >= low && found->get<long long>() <= high &&
                      !(found->is_number_unsigned() &&
                        found->get<unsigned long long>() > (unsigned long long)high);
    if (fits) {
        return std::nullopt;
    }
    return where + key + " must be an integer from " + std::to_string(low) + " to " +
           std::to_string(high);
}

// The grid's column count, or a problem.
Problem gridProblem(const JsonType& layout, long long& columns) {
    // The count stays at 12 when Grid or its Columns is missing, and the widgets are then checked
    // against that width.
    columns = 12;
    const auto grid = layout.find("Grid");
    if (grid == layout.end()) {
        return std::nullopt;
    }
    if (!grid->is_object()) {
        return std::string("Grid must be an object");
    }
    if (grid->contains("Columns")) {
        if (auto problem = integerProblem(*grid, "Columns", 1, 48, "Grid.")) {
            return problem;
        }
        columns = grid->at("Columns").get<long long>();
    }
    if (!optionalMember(*grid, "RowHeight",
                        [](const JsonType& v) { return v.is_number() && v.get<double>() > 0; })) {
        return std::string("Grid.RowHeight must be a number above 0");
    }
    return std::nullopt;
}

struct Cell {
    long long x, y, w, h;
    // Two ranges overlap when each starts before the other ends, and here both axes must do so.
    // The tests are strict, so cards may share an edge: with x 0, w 6 next to x 6, w 6, the test 6
    // < 0 + 6 fails and there is no overlap.
    bool overlaps(const Cell& other) const {
        return x < other.x + other.w && other.x < x + w && y < other.y + other.h && other.y < y + h;
    }
};

// Writes cell only when the whole position is valid, so the caller must not use it after a
// problem.
Problem positionProblem(const JsonType& widget, long long columns, Cell& cell) {
    const auto position = widget.find("Position");
    if (position == widget.end() || !position->is_object()) {
        return std::string("Position must be an object");
    }
    if (auto problem = integerProblem(*position, "X", 0, columns - 1, "Position.")) {
        return problem;
    }
    if (auto problem = integerProblem(*position, "Y", 0, 1000, "Position.")) {
        return problem;
    }
    const long long x = position->at("X").get<long long>();
    // The widest W allowed depends on X, so a card cannot run past the right edge: with 12 columns
    // and X 8, W may be 1 to 4. X is at most columns - 1 by now, so this upper limit is at least
    // 1.
    if (auto problem = integerProblem(*position, "W", 1, columns - x, "Position.")) {
        return problem;
    }
    if (auto problem = integerProblem(*position, "H", 1, 100, "Position.")) {
        return problem;
    }
    cell = {x, position->at("Y").get<long long>(), position->at("W").get<long long>(),
            position->at("H").get<long long>()};
    return std::nullopt;
}

Problem dataProblem(const JsonType& widget) {
    const auto data = widget.find("Data");
    if (data == widget.end() || !data->is_object()) {
        return std::string("Data must be an object");
    }
    // Needs a widget whose Kind is already known to be a string; at and get_ref would throw
    // otherwise.
    const std::string& kind = widget.at("Kind").get_ref<const std::string&>();
    // An events card only listens; every other kind fills itself from a call.
    if (kind == "events") {
        if (!data->contains("events") || !isStringArray(data->at("events"))) {
            return std::string("Data.events must be an array of event names");
        }
    } else if (!data->contains("serviceClass") || !isNonEmptyString(data->at("serviceClass")) ||
               !data->contains("serviceCall") || !isNonEmptyString(data->at("serviceCall"))) {
        return std::string("Data.serviceClass and Data.serviceCall must be non-empty strings");
    }
    if (kind == "chart") {
        const auto chart = data->find("chart");
        // A chart value that is not a string compares unequal to both names, so it is refused here
        // without a type test of its own.
        if (chart == data->end() || (*chart != "bar" && *chart != "line")) {
            return std::string("Data.chart must be \"bar\" or \"line\"");
        }
    }
    if (!optionalMember(*data, "refreshOn", isStringArray)) {
        return std::string("Data.refreshOn must be an array of event names");
    }
    if (!optionalMember(*data, "args", [](const JsonType& v) { return v.is_object(); })) {
        return std::string("Data.args must be an object");
    }
    // The selection's keys: a card offers one under its own Id, another takes it by that Id.
    if (!optionalMember(*data, "selectable", [](const JsonType& v) { return v.is_boolean(); })) {
        return std::string("Data.selectable must be true or false");
    }
    // Checks the form alone: whether some widget of the layout has this Id is not looked up.
    if (!optionalMember(*data, "selectionFrom", isNonEmptyString)) {
        return std::string("Data.selectionFrom must be the Id of a card, a non-empty string");
    }
    return std::nullopt;
}

Problem widgetProblem(const JsonType& widget, long long columns, Cell& cell) {
    if (!widget.contains("Kind") || !widget.at("Kind").is_string() ||
        !widgetKinds().contains(widget.at("Kind").get_ref<const std::string&>())) {
        // The set is sorted, so the message lists the kinds alphabetically: chart, events, grid,
        // metric, progress, table.
        std::string known;
        for (const auto& kind : widgetKinds()) {
            known += (known.empty() ? "" : ", ") + kind;
        }
        return "Kind must be one of " + known;
    }
    if (!optionalMember(widget, "Title", [](const JsonType& v) { return v.is_string(); })) {
        return std::string("Title must be a string");
    }
    if (auto problem = positionProblem(widget, columns, cell)) {
        return problem;
    }
    // Comes last because it reads Kind, which the first test of this function has proved.
    return dataProblem(widget);
}

// Called before the widget has been checked, so it must cope with any JSON value. Without a string
// Id the position in the array is used, counted from 1: index 0 gives "widget 1".
std::string widgetName(const JsonType& widget, std::size_t index) {
    if (widget.is_object() && widget.contains("Id") && widget.at("Id").is_string()) {
        return "widget \"" + widget.at("Id").get<std::string>() + "\"";
    }
    return "widget " + std::to_string(index + 1);
}

Problem widgetsProblem(const JsonType& widgets, long long columns) {
    std::set<std::string> ids;
    std::vector<std::pair<Cell, std::string>> cells;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        const JsonType& widget = widgets[i];
        const std::string name = widgetName(widget, i);
        if (!widget.is_object() || !widget.contains("Id") || !isNonEmptyString(widget.at("Id"))) {
            return name + ": Id must be a non-empty string";
        }
        // insert reports false for an Id already in the set, so the later of two equal Ids is the
        // one named. The comparison is exact, including case.
        if (!ids.insert(widget.at("Id").get<std::string>()).second) {
            return name + ": Id is used by another widget of the layout";
        }
        Cell cell{};
        if (auto problem = widgetProblem(widget, columns, cell)) {
            return name + ": " + *problem;
        }
        // Comparing with the earlier cards alone still covers each pair once. The message begins
        // with the later card and ends with the earlier one.
        for (const auto& [other, otherName] : cells) {
            if (cell.overlaps(other)) {
                return name + ": Position overlaps " + otherName;
            }
        }
        cells.emplace_back(cell, name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> layoutProblem(const JsonType& layout) {
    if (!layout.is_object()) {
        return std::string("a layout must be an object");
    }
    if (!layout.contains("Name") || !isNonEmptyString(layout.at("Name"))) {
        return std::string("a layout's Name must be a non-empty string");
    }
    const std::string where = "layout \"" + layout.at("Name").get<std::string>() + "\"";
    if (!optionalMember(layout, "Title", [](const JsonType& v) { return v.is_string(); })) {
        return where + ": Title must be a string";
    }
    // gridProblem replaces this value, so it must run before the widgets are checked.
    long long columns = 12;
    if (auto problem = gridProblem(layout, columns)) {
        return where + ": " + *problem;
    }
    const auto widgets = layout.find("Widgets");
    if (widgets == layout.end() || !widgets->is_array()) {
        return where + ": Widgets must be an array";
    }
    if (auto problem = widgetsProblem(*widgets, columns)) {
        // Joined by a comma because the widget's name comes next. With 12 columns, X 8 and W 5 the
        // result is: layout "Q", widget "a": Position.W must be an integer from 1 to 4.
        return where + ", " + *problem;
    }
    return std::nullopt;
}

std::optional<std::string> layoutFileProblem(const JsonType& file) {
    const auto member = [](const JsonType& object, const char* key) -> const JsonType* {
        const auto found = object.is_object() ? object.find(key) : object.end();
        return found == object.end() ? nullptr : &*found;
    };
    const JsonType* entries = member(file, "entries");
    const JsonType* content = entries && entries->is_array() && !entries->empty()
                                  ? member((*entries)[0], "content")
                                  : nullptr;
    const JsonType* layouts = content ? member(*content, "Layouts") : nullptr;
    // An object's values are layouts too, in key order, as the layout store reads them.
    if (!layouts || !(layouts->is_array() || layouts->is_object())) {
        return std::string(
            "the file must hold {\"entries\": [{\"content\": {\"Layouts\": [...]}}]}");
    }
    std::set<std::string> names;
    for (const auto& element : *layouts) {
        if (!element.is_object() || !element.contains("content")) {
            return std::string("each element of Layouts must be {\"content\": layout}");
        }
        if (auto problem = layoutProblem(element.at("content"))) {
            return problem;
        }
        if (!names.insert(element.at("content").at("Name").get<std::string>()).second) {
            return "layout \"" + element.at("content").at("Name").get<std::string>() +
                   "\": Name is used by another layout of the file";
        }
    }
    return std::nullopt;
}

}  // namespace alm::detail
