#include "UiConfiguration.hpp"

#include <cstddef>
#include <exception>
#include <ios>
#include <iterator>
#include <mutex>
#include <utility>

#include "ServiceCalls.hpp"
#include "fl/filesystem/filesystem.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"

namespace dashboard {

namespace {

using alm::JsonType;
using fl::filesystem::basic_path;

constexpr int globalLocaleNameSelector = fl::i18n::KwLocale::FullName;  // 5
constexpr int localeDirectorySelector = fl::i18n::KwLocale::Directory;  // 0

ustring defaultConfigurationFile() {
    const basic_path root(
        fl::filesystem::detail::make_native_form(fl::filesystem::get_install_path().native()));
    return (root / u"toolbox" / u"dashboard" / u"uidatamodel" / u"orlix" / u"private" /
            u"DefaultDashboardConfiguration.json")
        .native();
}

// "entries"[0] → "content" → "Layouts", looked up with inserting access on the caller's own
// copy: missing members and elements read as null, anything but null or the expected kind of
// container raises the JSON library's type error.
JsonType& layoutsOf(JsonType& document) {
    return document["entries"][std::size_t{0}]["content"]["Layouts"];
}

// A layout element's "content" → "Name"; a name that is not a string (a missing one reads as
// null) is the JSON library's type error.
ustring nameOf(JsonType& element) {
    return fl::i18n::utf8_to_ustring(element["content"]["Name"].get<std::string>());
}

const ServiceCallTable<UiConfiguration>& serviceCalls() {
    using Calls = ServiceCallTable<UiConfiguration>;
    static const Calls calls{
        Calls::row("getLayout", &UiConfiguration::getLayout,
                   {"projectPath", "layoutName", "locale"}),
        Calls::row("getLayoutNames", &UiConfiguration::getLayoutNames, {"projectPath"}),
        Calls::row("getLayoutConfigFile", &UiConfiguration::getLayoutConfigFile, {"projectPath"}),
        Calls::row("setLayoutConfigFile", &UiConfiguration::setLayoutConfigFile,
                   {"projectPath", "filePath"}),
    };
    return calls;
}

}  // namespace

std::shared_ptr<UiConfiguration> UiConfiguration::getShared() {
    static const std::shared_ptr<UiConfiguration> instance = std::make_shared<UiConfiguration>();
    return instance;
}

UiConfiguration::UiConfiguration()
    : logger("UiConfiguration", false), layoutConfigFiles{{u"", defaultConfigurationFile()}} {}

UiConfiguration::~UiConfiguration() = default;

std::string UiConfiguration::getFullyQualifiedOcosTypeName() const {
    return "dashboard.internal.UiConfiguration";
}

ustring UiConfiguration::getServiceConnectorID() const {
    return u"UIConfigurationService";
}

ustring UiConfiguration::getLayoutConfigFile(const ustring& projectPath) const {
    std::shared_lock lock(layoutConfigFilesMutex);
    if (auto found = layoutConfigFiles.find(projectPath); found != layoutConfigFiles.end()) {
        return found->second;
    }
    return layoutConfigFiles.at(u"");
}

void UiConfiguration::setLayoutConfigFile(const ustring& projectPath, const ustring& filePath) {
    std::unique_lock lock(layoutConfigFilesMutex);
    layoutConfigFiles.insert_or_assign(projectPath, filePath);
}

ustring UiConfiguration::getLocalizedConfigurationPath(const ustring& filePath,
                                                       const ustring& locale) const {
    namespace detail = fl::filesystem::detail;
    const ustring nativePath = filePath.empty() ? ustring() : detail::make_native_form(filePath);

    std::string localeName = fl::i18n::ustring_to_utf8(locale);
    if (localeName.empty()) {
        localeName = fl::i18n::KwLocale::global().name(globalLocaleNameSelector);
    }
    // createLocale() refuses anything that is not a locale name, so the folder name cannot
    // leave the file's folder.
    const ustring localeDirectory = fl::i18n::utf8_to_ustring(
        fl::i18n::KwLocale::createLocale(localeName).name(localeDirectorySelector));

    const ustring fileName = detail::extract_filename(nativePath);
    if (fileName.empty()) {
        // No file to have a variant of; do not probe a locale folder relative to the working
        // directory.
        return filePath;
    }
    const ustring parent = detail::extract_parent_path(nativePath);
    const basic_path candidate =
        basic_path(parent.empty() ? parent : detail::make_native_form(parent)) /
        basic_path(localeDirectory) / basic_path(fileName);
    try {
        // Only a regular file is a variant: anything else there counts as missing, so the
        // caller's fallback goes on.
        if (fl::filesystem::is_regular_file(candidate)) {
            return candidate.native();
        }
    } catch (const std::exception&) {
        // A variant that cannot be checked is treated as missing.
    }
    return filePath;
}

JsonType UiConfiguration::loadConfigurationFromFile(const ustring& filePath) const {
    // The stream refuses anything but a bounded regular file, without blocking, and then holds
    // the whole content.
    fl::filesystem::basic_ifstream stream(
        fl::filesystem::detail::make_native_access_form_with_cleanup(basic_path(filePath)),
        std::ios::in);
    if (!stream.is_open()) {
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(stream)), {});
    return alm::parseJsonText(text);
}

ustring UiConfiguration::getLayout(const ustring& projectPath, const ustring& layoutName,
                                   const ustring& locale) const {
    const ustring path = getLocalizedConfigurationPath(getLayoutConfigFile(projectPath), locale);
    JsonType document = loadConfigurationFromFile(path);
    JsonType layouts = std::move(layoutsOf(document));
    for (JsonType& element : layouts) {
        if (nameOf(element) == layoutName) {
            return fl::i18n::utf8_to_ustring(element["content"].dump());
        }
    }
    if (!locale.empty()) {
        return getLayout(projectPath, layoutName, ustring());
    }
    return ustring();
}

std::vector<ustring> UiConfiguration::getLayoutNames(const ustring& projectPath) const {
    JsonType document = loadConfigurationFromFile(getLayoutConfigFile(projectPath));
    std::vector<ustring> names;
    JsonType layouts;
    try {
        layouts = std::move(layoutsOf(document));
    } catch (const JsonType::exception&) {
        return names;
    }
    for (JsonType& element : layouts) {
        try {
            names.push_back(nameOf(element));
        } catch (const JsonType::exception&) {
            break;
        }
    }
    return names;
}

JsonType UiConfiguration::serviceCallImpl(const std::string& name, const JsonType& args,
                                          std::shared_ptr<alm::OperationStatus>) {
    return serviceCalls().call(*this, name, args);
}

}  // namespace dashboard
