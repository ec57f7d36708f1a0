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

// One file of a layout set: the base file ("" folder) or a locale variant (its folder name).
struct LayoutFile {
    std::string variant;
    std::string text;
    JsonType document;
};

// The base file and its variants, in a fixed order (base first, then variants by name).
struct LayoutSet {
    std::filesystem::path base;
    std::vector<LayoutFile> files;

    std::filesystem::path pathOf(const std::string& variant) const {
        return variant.empty() ? base : base.parent_path() / variant / base.filename();
    }
};

JsonType parseLayoutFile(const std::filesystem::path& path, const std::string& text) {
    try {
        return parseJsonText(text);
    } catch (const JsonType::exception& error) {
        throwInvalid("layout file", path.string() + " is not JSON: " + error.what());
    }
}

LayoutSet readLayoutSet(const std::filesystem::path& base) {
    LayoutSet set{base, {}};
    const auto baseText = readTextFile(base);
    if (!baseText) {
        throwInvalid("layout file", "no layout file at " + base.string());
    }
    set.files.push_back({"", *baseText, parseLayoutFile(base, *baseText)});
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
            set.files.push_back({variant, *text, parseLayoutFile(path, *text)});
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

JsonType* layoutsOf(JsonType& document) {
    if (!document.is_object() || !document.contains("entries") || !document["entries"].is_array() ||
        document["entries"].empty() || !document["entries"][0].is_object() ||
        !document["entries"][0].contains("content") ||
        !document["entries"][0]["content"].is_object() ||
        !document["entries"][0]["content"].contains("Layouts") ||
        !document["entries"][0]["content"]["Layouts"].is_array()) {
        return nullptr;
    }
    return &document["entries"][0]["content"]["Layouts"];
}

// The layout of that name in a document, or null.
JsonType* findLayout(JsonType& document, const std::string& name) {
    JsonType* layouts = layoutsOf(document);
    if (!layouts) {
        return nullptr;
    }
    for (auto& element : *layouts) {
        if (element.is_object() && element.contains("content") && element["content"].is_object() &&
            element["content"].value("Name", JsonType()) == name) {
            return &element["content"];
        }
    }
    return nullptr;
}

// The file a page of that locale edits the layout in: the variant of its locale where that
// holds the layout, else one of its language ("de" finds de_DE), else the base file.
const LayoutFile& editedFile(LayoutSet& set, const fl::i18n::KwLocale& locale,
                             const std::string& name) {
    const std::string folder = locale.name(fl::i18n::KwLocale::Directory);
    const std::string language = locale.name(fl::i18n::KwLocale::Language);
    const LayoutFile* sameLanguage = nullptr;
    for (auto& file : set.files) {
        if (file.variant.empty() || !findLayout(file.document, name)) {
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

// Puts the layout in place of the one of its name, or at the end.
void placeLayout(JsonType& document, const JsonType& layout) {
    if (JsonType* existing = findLayout(document, layout.at("Name").get<std::string>())) {
        *existing = layout;
    } else {
        (*layoutsOf(document)).push_back({{"content", layout}});
    }
}

std::string fileText(const JsonType& document) {
    return document.dump(2) + "\n";
}

// Records the project's own layout file in project.json (relative to the project), keeping
// every other member as the file has it.
void recordOwnFile(const std::filesystem::path& project, const std::filesystem::path& file) {
    const auto path = project / "project.json";
    const auto text = readTextFile(path);
    JsonType content = text ? parseJsonText(*text)
                            : defaultProjectFile(fl::filesystem::basic_path(
                                  fl::i18n::utf8_to_ustring(project.string())));
    if (!content.is_object()) {
        throwInvalid("project.json", "expected an object");
    }
    content["layoutFile"] = file.lexically_relative(project).string();
    replaceFile(path, content.dump(2) + "\n");
}

}  // namespace

ProjectLayouts::ProjectLayouts(std::filesystem::path project) : project_(std::move(project)) {}

std::optional<std::filesystem::path> ProjectLayouts::ownFile() const {
    const auto text = readTextFile(project_ / "project.json");
    if (!text) {
        return std::nullopt;
    }
    try {
        const JsonType content = parseJsonText(*text);
        const auto found = content.is_object() ? content.find("layoutFile") : content.end();
        if (found != content.end() && found->is_string() && !found->get<std::string>().empty()) {
            return project_ / found->get<std::string>();
        }
    } catch (const JsonType::exception&) {
        // A project.json that does not parse names no file; opening the project reports it.
    }
    return std::nullopt;
}

std::filesystem::path ProjectLayouts::baseFile(const std::string& sourceFile) const {
    if (auto own = ownFile()) {
        return *own;
    }
    if (!sourceFile.empty()) {
        return sourceFile;
    }
    return std::filesystem::path(fl::filesystem::get_install_path().utf8()) / "toolbox" /
           "dashboard" / "uidatamodel" / "orlix" / "private" / "DefaultDashboardConfiguration.json";
}

JsonType ProjectLayouts::read(const std::string& layoutName, const std::string& locale,
                              const std::string& sourceFile) const {
    std::lock_guard lock(mutex_);
    LayoutSet set = readLayoutSet(baseFile(sourceFile));
    const LayoutFile& file = editedFile(set, localeOf(locale), layoutName);
    JsonType document = file.document;
    const JsonType* layout = findLayout(document, layoutName);
    return {{"layout", layout ? *layout : JsonType()},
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
    const bool hasOwnFile = ownFile().has_value();
    LayoutSet set = readLayoutSet(baseFile(sourceFile));
    const std::string current = versionOf(set);
    if (current != version && !overwrite) {
        throw Exception<project_except::LayoutConflict>(
            project_except::LayoutConflict(version, current));
    }

    const std::string edited = editedFile(set, pageLocale, name).variant;
    std::vector<std::pair<const LayoutFile*, std::string>> changed;  // file, new text
    for (auto& file : set.files) {
        JsonType document = file.document;
        if (file.variant == edited) {
            placeLayout(document, layout);
        } else if (const JsonType* old = findLayout(document, name)) {
            placeLayout(document, inLanguageOf(layout, *old));
        } else if (file.variant.empty()) {
            placeLayout(document, layout);  // a new layout; the variants fall back to it
        } else {
            continue;
        }
        if (auto problem = layoutFileProblem(document)) {
            throwInvalid("layout", "the file " + set.pathOf(file.variant).string() +
                                       " would not be valid: " + *problem);
        }
        changed.emplace_back(&file, fileText(document));
    }

    Saved saved;
    saved.madeOwnFile = !hasOwnFile;
    const std::filesystem::path target =
        hasOwnFile ? set.base : project_ / ownFolder / set.base.filename();
    LayoutSet written{target, {}};
    // The first save copies every file of the set, changed or not; project.json names the copy
    // last, so that a save cut short leaves the project on the files it had.
    for (const auto& file : set.files) {
        const auto update = std::find_if(changed.begin(), changed.end(),
                                         [&](const auto& c) { return c.first == &file; });
        const std::string& text = update != changed.end() ? update->second : file.text;
        if (text == file.text && hasOwnFile) {
            written.files.push_back({file.variant, text, {}});
            continue;
        }
        const auto path = written.pathOf(file.variant);
        replaceFile(path.string() + ".bak", file.text);
        replaceFile(path, text);
        written.files.push_back({file.variant, text, {}});
    }
    if (!hasOwnFile) {
        recordOwnFile(project_, target);
    }
    saved.file = target;
    saved.reply = {{"version", versionOf(written)}, {"file", target.string()}, {"locale", edited}};
    return saved;
}

}  // namespace alm::detail
