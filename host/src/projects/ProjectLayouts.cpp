#include "ProjectLayouts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "LayoutRules.hpp"
#include "ProjectData.hpp"
#include "ProjectFiles.hpp"
#include "alm/ProjectExceptions.hpp"
#include "fl/filesystem/operations.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/Exception.hpp"
#include "runtime/HostLog.hpp"

namespace alm::detail {

namespace {

using foundation::core::except::Exception;
using foundation::core::except::MessageCatalog;

const bool catalogTexts = [] {
    MessageCatalog::add("alm:project_except", "LayoutConflict",
                        "The layout file changed since it was read (version {0}, now {1}): "
                        "reload it, or save again with overwrite.");
    return true;
}();

// The host reads and rewrites its own files keeping their member order, so that a save changes
// only what it changed (a project keeps its layouts in version control); what it hands on (the
// reply's layout, the rules' checks) is JsonType, sorted as every reply is.
using OrderedJson = nlohmann::ordered_json;

const char* const envelope = "{\"entries\": [{\"content\": {\"Layouts\": [...]}}]}";

// One file of a layout set: the base file ("" folder) or a locale variant (its folder name).
struct LayoutFile {
    std::string variant;
    std::string text;
    OrderedJson document;
};

// The base file and its variants, in a fixed order (base first, then variants by name).
struct LayoutSet {
    std::filesystem::path base;
    std::vector<LayoutFile> files;

    std::filesystem::path pathOf(const std::string& variant) const {
        return variant.empty() ? base : base.parent_path() / variant / base.filename();
    }
};

LayoutSet readLayoutSet(const std::filesystem::path& base) {
    LayoutSet set{base, {}};
    const auto baseText = readTextFile(base);
    if (!baseText) {
        throwInvalid("layout file", "no layout file at " + base.string());
    }
    set.files.push_back(
        {"", *baseText, parseFileText<OrderedJson>("layout file", base.string(), *baseText)});
    std::error_code error;
    std::vector<std::string> variants;
    for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), error)) {
        if (entry.is_directory(error) &&
            std::filesystem::is_regular_file(entry.path() / base.filename(), error)) {
            variants.push_back(entry.path().filename().string());
        }
    }
    std::sort(variants.begin(), variants.end());
    for (const auto& variant : variants) {
        const auto path = set.pathOf(variant);
        if (const auto text = readTextFile(path)) {
            set.files.push_back(
                {variant, *text, parseFileText<OrderedJson>("layout file", path.string(), *text)});
        }
    }
    return set;
}

// FNV-1a, 64 bits: a version needs to change with the text, not to resist an attacker.
std::string versionOf(const LayoutSet& set) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](std::string_view bytes) {
        for (const unsigned char byte : bytes) {
            hash = (hash ^ byte) * 1099511628211ull;
        }
        hash = (hash ^ 0xffu) * 1099511628211ull;  // ends the part, so "ab"+"c" is not "a"+"bc"
    };
    for (const auto& file : set.files) {
        mix(file.variant);
        mix(file.text);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The locale of a page's language ("de-DE", "de_DE.UTF-8", "de"); "" is the host's global
// locale, as for the layout store.
fl::i18n::KwLocale localeOf(const std::string& locale) {
    try {
        return fl::i18n::KwLocale::createLocale(locale);
    } catch (const std::invalid_argument&) {
        throwInvalid("locale", "not a locale name");
    }
}

[[noreturn]] void throwNotALayoutFile(const std::filesystem::path& file) {
    throwInvalid("layout file", file.string() + " is not a layout file: it must hold " + envelope);
}

// The member `key` of `object` (none, null or an object), or null when there is none or it is
// null: the layout store reads a missing member on the way to the layouts as "no layouts",
// and refuses anything else.
OrderedJson* memberOf(OrderedJson* object, const char* key, const std::filesystem::path& file) {
    if (!object || object->is_null()) {
        return nullptr;
    }
    if (!object->is_object()) {
        throwNotALayoutFile(file);
    }
    const auto found = object->find(key);
    return found == object->end() || found->is_null() ? nullptr : &*found;
}

// The file's "Layouts" (entries[0].content.Layouts), read as the layout store reads it: an
// array of {"content": layout}, or an object whose members' values are those; null when the
// file has none (`{}`, `{"entries": []}`). A file of any other shape (`[]`) is refused.
OrderedJson* layoutsOf(OrderedJson& document, const std::filesystem::path& file) {
    OrderedJson* entries = memberOf(&document, "entries", file);
    if (entries && !entries->is_array()) {
        throwNotALayoutFile(file);
    }
    OrderedJson* first = entries && !entries->empty() ? &(*entries)[0] : nullptr;
    OrderedJson* layouts = memberOf(memberOf(first, "content", file), "Layouts", file);
    if (layouts && !layouts->is_array() && !layouts->is_object()) {
        throwNotALayoutFile(file);
    }
    return layouts;
}

// The elements of "Layouts" in the order the store searches them: an array's in order, an
// object's values by their keys.
std::vector<OrderedJson*> elementsOf(OrderedJson& layouts) {
    std::vector<std::pair<std::string, OrderedJson*>> keyed;
    for (auto element = layouts.begin(); element != layouts.end(); ++element) {
        keyed.emplace_back(layouts.is_object() ? element.key() : std::string(), &*element);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OrderedJson*> elements;
    for (const auto& [key, element] : keyed) {
        elements.push_back(element);
    }
    return elements;
}

// The layout of that name (its element's "content") in a document, or null: the first element
// whose content's "Name" it is. An element before it without a "Name" string is refused, as the
// store refuses it.
OrderedJson* findLayout(OrderedJson& document, const std::string& name,
                        const std::filesystem::path& file) {
    OrderedJson* layouts = layoutsOf(document, file);
    if (!layouts) {
        return nullptr;
    }
    for (OrderedJson* element : elementsOf(*layouts)) {
        OrderedJson* content = element->is_object() ? memberOf(element, "content", file) : nullptr;
        OrderedJson* layoutName =
            content && content->is_object() ? memberOf(content, "Name", file) : nullptr;
        if (!layoutName || !layoutName->is_string()) {
            throwInvalid("layout file", file.string() +
                                            ": an element of Layouts is not {\"content\": "
                                            "{\"Name\": a string, ...}}");
        }
        if (*layoutName == name) {
            return content;
        }
    }
    return nullptr;
}

// Whether a variant holds the layout; one that cannot be searched counts as not holding it.
bool holdsLayout(LayoutFile& file, const LayoutSet& set, const std::string& name) {
    try {
        return findLayout(file.document, name, set.pathOf(file.variant)) != nullptr;
    } catch (...) {
        return false;
    }
}

// The file a page of that locale edits the layout in: the variant of its locale where that
// holds the layout, else one of its language ("de" finds de_DE), else the base file.
LayoutFile& editedFile(LayoutSet& set, const fl::i18n::KwLocale& locale, const std::string& name) {
    const std::string folder = locale.name(fl::i18n::KwLocale::Directory);
    const std::string language = locale.name(fl::i18n::KwLocale::Language);
    LayoutFile* sameLanguage = nullptr;
    for (auto& file : set.files) {
        if (file.variant.empty() || !holdsLayout(file, set, name)) {
            continue;
        }
        if (file.variant == folder) {
            return file;
        }
        if (!sameLanguage &&
            (file.variant == language || file.variant.starts_with(language + "_"))) {
            sameLanguage = &file;
        }
    }
    return sameLanguage ? *sameLanguage : set.files.front();
}

// The element of `old` (an array) that `value`, at `index` of its own array, stands for: the
// one of the same "Id" (a widget), else of the same "key" (a column, a metric), else the one at
// the same place.
const OrderedJson* counterpartIn(const OrderedJson* old, const JsonType& value, std::size_t index) {
    if (!old || !old->is_array()) {
        return nullptr;
    }
    for (const char* identity : {"Id", "key"}) {
        if (!value.is_object() || !value.contains(identity)) {
            continue;
        }
        for (const auto& element : *old) {
            if (element.is_object() && element.contains(identity) &&
                JsonType(element.at(identity)) == value.at(identity)) {
                return &element;
            }
        }
        return nullptr;
    }
    return index < old->size() ? &(*old)[index] : nullptr;
}

// `value` with its members in the order `old` has them (recursively; members `old` lacks come
// after, in the order `value` has them), so that what a save did not change reads as before.
OrderedJson orderedLike(const JsonType& value, const OrderedJson* old) {
    if (value.is_object()) {
        OrderedJson ordered = OrderedJson::object();
        if (old && old->is_object()) {
            for (const auto& [key, oldMember] : old->items()) {
                if (const auto member = value.find(key); member != value.end()) {
                    ordered[key] = orderedLike(*member, &oldMember);
                }
            }
        }
        for (const auto& [key, member] : value.items()) {
            if (!ordered.contains(key)) {
                ordered[key] = orderedLike(member, nullptr);
            }
        }
        return ordered;
    }
    if (value.is_array()) {
        OrderedJson ordered = OrderedJson::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
            ordered.push_back(orderedLike(value[i], counterpartIn(old, value[i], i)));
        }
        return ordered;
    }
    return OrderedJson(value);
}

// The members of a card's "Data" that are words for a reader, as opposed to settings.
constexpr const char* dataTexts[] = {"emptyText", "axisTitle", "xTitle", "rowTitle"};

void keepText(JsonType& target, const JsonType& old, const char* key) {
    if (old.is_object() && old.contains(key) && target.is_object() && target.contains(key)) {
        target[key] = old.at(key);
    }
}

// Titles of "metrics"/"columns" entries, matched by their "key".
void keepEntryTitles(JsonType& entries, const JsonType& oldEntries) {
    if (!entries.is_array() || !oldEntries.is_array()) {
        return;
    }
    for (auto& entry : entries) {
        for (const auto& old : oldEntries) {
            if (entry.is_object() && old.is_object() && entry.contains("key") &&
                old.value("key", JsonType()) == entry["key"]) {
                keepText(entry, old, "Title");
            }
        }
    }
}

void keepWidgetTexts(JsonType& widget, const JsonType& old) {
    keepText(widget, old, "Title");
    if (!widget.contains("Data") || !old.contains("Data")) {
        return;
    }
    JsonType& data = widget["Data"];
    const JsonType& oldData = old.at("Data");
    for (const char* key : dataTexts) {
        keepText(data, oldData, key);
    }
    for (const char* list : {"metrics", "columns"}) {
        if (data.contains(list) && oldData.contains(list)) {
            keepEntryTitles(data[list], oldData.at(list));
        }
    }
}

// The saved layout as another language's file has it: the new arrangement, with the texts
// that file had for the layout and the widgets it knew (by Id).
JsonType inLanguageOf(const JsonType& saved, const JsonType& old) {
    JsonType layout = saved;
    keepText(layout, old, "Title");
    const JsonType oldWidgets = old.value("Widgets", JsonType::array());
    for (auto& widget : layout["Widgets"]) {
        for (const auto& oldWidget : oldWidgets) {
            if (oldWidget.is_object() && oldWidget.value("Id", JsonType()) == widget["Id"]) {
                keepWidgetTexts(widget, oldWidget);
            }
        }
    }
    return layout;
}

// A key of `layouts` (an object) for a new layout: its name, or that with a number after it
// when another layout has that key.
std::string freeKey(const OrderedJson& layouts, const std::string& name) {
    std::string key = name;
    for (int n = 2; layouts.contains(key); ++n) {
        key = name + " " + std::to_string(n);
    }
    return key;
}

// Puts the layout in place of the one of its name, or at the end (in an object: under its name).
void placeLayout(OrderedJson& document, const JsonType& layout, const std::filesystem::path& file) {
    const std::string name = layout.at("Name").get<std::string>();
    if (OrderedJson* existing = findLayout(document, name, file)) {
        *existing = orderedLike(layout, existing);
        return;
    }
    OrderedJson* layouts = layoutsOf(document, file);
    if (!layouts) {
        throwInvalid("layout file", file.string() +
                                        " holds no \"Layouts\" to save the layout into: it "
                                        "must hold " +
                                        envelope);
    }
    OrderedJson element = OrderedJson::object();
    element["content"] = orderedLike(layout, nullptr);
    if (layouts->is_array()) {
        layouts->push_back(std::move(element));
    } else {
        (*layouts)[freeKey(*layouts, name)] = std::move(element);
    }
}

std::string fileText(const OrderedJson& document) {
    return document.dump(2) + "\n";
}

// project.json naming the project's own layout file (relative to the project), with every
// other member as the file has it.
std::string projectFileNaming(const std::filesystem::path& project,
                              const std::filesystem::path& file) {
    const auto text = readTextFile(project / "project.json");
    OrderedJson content =
        text
            ? parseFileText<OrderedJson>("project.json", (project / "project.json").string(), *text)
            : OrderedJson(defaultProjectFile(
                  fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(project.string()))));
    if (!content.is_object()) {
        throwInvalid("project.json", "expected an object");
    }
    content["layoutFile"] = file.lexically_relative(project).string();
    return content.dump(2) + "\n";
}

// Why `recorded` (project.json's "layoutFile") is no file of the project, or none: a project
// folder comes from outside (a shared project, a download), so what it names must not make
// the host read or write anywhere else.
std::optional<std::string> outsideProblem(const std::filesystem::path& project,
                                          const std::string& recorded) {
    const std::filesystem::path path(recorded);
    if (recorded.find('\0') != std::string::npos) {
        return "which is no file name";
    }
    if (path.is_absolute()) {
        return "an absolute path";
    }
    for (const auto& part : path) {
        if (part == "..") {
            return "which holds \"..\"";
        }
    }
    // A folder on the way may be a link out of the project.
    std::error_code error;
    const auto folder = std::filesystem::weakly_canonical(project, error);
    const auto resolved =
        error ? std::filesystem::path() : std::filesystem::weakly_canonical(project / path, error);
    const auto inside = resolved.lexically_relative(folder);
    if (error || inside.empty() || *inside.begin() == ".." || inside == ".") {
        return "which resolves outside the project folder";
    }
    return std::nullopt;
}

}  // namespace

ProjectLayouts::ProjectLayouts(std::filesystem::path project) : project_(std::move(project)) {}

ProjectLayouts::OwnFile ProjectLayouts::ownFileEntry() const {
    const auto text = readTextFile(project_ / "project.json");
    if (!text) {
        return {};
    }
    std::string recorded;
    try {
        const JsonType content = parseJsonText(*text);
        const auto found = content.is_object() ? content.find("layoutFile") : content.end();
        if (found == content.end() || !found->is_string()) {
            return {};
        }
        recorded = found->get<std::string>();
    } catch (const JsonType::exception&) {
        // A project.json that does not parse names no file; opening the project reports it.
        return {};
    }
    if (recorded.empty()) {
        return {};
    }
    if (const auto problem = outsideProblem(project_, recorded)) {
        return {std::nullopt, "project.json of " + project_.string() + " names the layout file \"" +
                                  recorded + "\", " + *problem +
                                  "; the host uses layout files inside the project only"};
    }
    return {project_ / recorded, std::nullopt};
}

std::optional<std::filesystem::path> ProjectLayouts::ownFile() const {
    OwnFile own = ownFileEntry();
    if (own.refused && !warnedOutside_.exchange(true)) {
        orlix::host::detail::logHostError("alm", *own.refused + " (its layouts are not used)");
    }
    return own.file;
}

std::filesystem::path ProjectLayouts::baseFile(const std::string& sourceFile) const {
    if (auto own = ownFile()) {
        return *own;
    }
    return sharedFile(sourceFile);
}

std::filesystem::path ProjectLayouts::sharedFile(const std::string& sourceFile) {
    if (!sourceFile.empty()) {
        return sourceFile;
    }
    return std::filesystem::path(fl::filesystem::get_install_path().utf8()) / "toolbox" /
           "dashboard" / "uidatamodel" / "orlix" / "private" / "DefaultDashboardConfiguration.json";
}

JsonType ProjectLayouts::read(const std::string& layoutName, const std::string& locale,
                              const std::string& sourceFile) const {
    std::lock_guard lock(mutex_);
    const FileLock shared(project_, lockFile, FileLock::Mode::Shared);
    LayoutSet set = readLayoutSet(baseFile(sourceFile));
    LayoutFile& file = editedFile(set, localeOf(locale), layoutName);
    const OrderedJson* layout = findLayout(file.document, layoutName, set.pathOf(file.variant));
    return {{"layout", layout ? JsonType(*layout) : JsonType()},
            {"version", versionOf(set)},
            {"file", set.base.string()},
            {"locale", file.variant}};
}

ProjectLayouts::Saved ProjectLayouts::save(const JsonType& layout, const std::string& version,
                                           const std::string& locale, bool overwrite,
                                           const std::string& sourceFile) {
    if (auto problem = layoutProblem(layout)) {
        throwInvalid("layout", *problem);
    }
    const std::string name = layout.at("Name").get<std::string>();
    const fl::i18n::KwLocale pageLocale = localeOf(locale);
    std::lock_guard lock(mutex_);
    // Another host serving this project waits here too, so the version check holds for both.
    const FileLock exclusive(project_, lockFile, FileLock::Mode::Exclusive);
    const OwnFile own = ownFileEntry();
    if (own.refused) {
        throwInvalid("layout file", *own.refused);
    }
    const bool hasOwnFile = own.file.has_value();
    LayoutSet set = readLayoutSet(hasOwnFile ? *own.file : sharedFile(sourceFile));
    const std::string current = versionOf(set);
    if (current != version && !overwrite) {
        throw Exception<project_except::LayoutConflict>(
            project_except::LayoutConflict(version, current));
    }

    const std::string edited = editedFile(set, pageLocale, name).variant;
    std::vector<std::string> texts;  // each file's text after the save, in the set's order
    for (auto& file : set.files) {
        const auto path = set.pathOf(file.variant);
        OrderedJson document = file.document;
        if (file.variant == edited) {
            placeLayout(document, layout, path);
        } else if (file.variant.empty() || holdsLayout(file, set, name)) {
            // A new layout goes into the base file only; the variants fall back to it.
            const OrderedJson* old = findLayout(document, name, path);
            placeLayout(document, old ? inLanguageOf(layout, JsonType(*old)) : layout, path);
        } else {
            texts.push_back(file.text);
            continue;
        }
        if (auto problem = layoutFileProblem(JsonType(document))) {
            throwInvalid("layout",
                         "the file " + path.string() + " would not be valid: " + *problem);
        }
        texts.push_back(document == file.document ? file.text : fileText(document));
    }

    const std::filesystem::path target =
        hasOwnFile ? set.base : project_ / ownFolder / set.base.filename();
    LayoutSet written{target, {}};
    std::vector<FileWrite> writes;
    // The first save copies every file of the set, changed or not; project.json names the copy
    // last. The whole set is replaced as one, so a failed save leaves every file as it was.
    // Layout files are shared (version control); project.json holds the project's settings.
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        const LayoutFile& file = set.files[i];
        written.files.push_back({file.variant, texts[i], {}});
        if (texts[i] != file.text || !hasOwnFile) {
            writes.push_back({written.pathOf(file.variant).lexically_relative(project_), texts[i],
                              file.text, FileAccess::Shared});
        }
    }
    if (!hasOwnFile) {
        writes.push_back({"project.json", projectFileNaming(project_, target), std::nullopt,
                          FileAccess::Private});
    }
    replaceFiles(project_, writes);

    Saved saved;
    saved.madeOwnFile = !hasOwnFile;
    saved.file = target;
    saved.reply = {{"version", versionOf(written)}, {"file", target.string()}, {"locale", edited}};
    return saved;
}

}  // namespace alm::detail
