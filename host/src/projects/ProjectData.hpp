#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ThresholdWatch.hpp"

#include "alm/JsonType.hpp"
#include "alm/ProjectExceptions.hpp"
#include "fl/filesystem/basic_path.hpp"
#include "foundation/core/except/Exception.hpp"

namespace alm {
class ProjectService;
class ArtifactService;
}  // namespace alm
namespace metric {
class ExecutionService;
class ConfigurationService;
namespace data {
class ResultService;
}
}  // namespace metric
namespace dashboard {
class ReportService;
}
namespace metric::detail {
class Journal;
}

namespace alm::detail {

// The data of one open project, shared by its services. Read and written under `mutex`.
struct ProjectData {
    std::mutex mutex;
    std::string name;
    JsonType artifacts = JsonType::array();       // [{"id", "class", "name"}]
    JsonType results = JsonType::object();        // {artifactId: {metric: value}}
    JsonType configuration = JsonType::object();  // {key: value}
    JsonType reports = JsonType::array();         // [{"id", "name", ...}]
    // Raised by the configuration service on every change; runs record it.
    std::uint64_t configurationVersion = 0;
    // The version of the project's layout files as the host last read or saved them.
    std::optional<std::string> layoutVersion;
    metric::detail::ThresholdWatch thresholds;
    // Set when the project's services are made, before any of them; not guarded by `mutex`.
    std::shared_ptr<metric::detail::Journal> journal;
};

struct ProjectServices {
    std::shared_ptr<ProjectService> project;
    std::shared_ptr<ArtifactService> artifact;
    std::shared_ptr<metric::data::ResultService> result;
    std::shared_ptr<metric::ExecutionService> execution;
    std::shared_ptr<metric::ConfigurationService> configuration;
    std::shared_ptr<dashboard::ReportService> report;
};

// What a folder without project.json holds, as the project.json that says the same.
JsonType defaultProjectFile(const fl::filesystem::basic_path& folder);

// Reads `<folder>/project.json` if there is one, else the defaults for that folder. Throws
// InvalidServiceArgumentValue for a file that is not JSON (naming it, with the parse error)
// and for bad members.
std::shared_ptr<ProjectData> loadProjectData(const fl::filesystem::basic_path& folder);

// Argument access for the stand-in services' calls.
[[noreturn]] void throwMissing(const std::string& key);
[[noreturn]] void throwInvalid(const std::string& key, const std::string& problem);

// The value of a file's text, as `Json` (JsonType, or nlohmann::ordered_json for a writer that
// keeps the file's member order). A text that is not JSON (nested too deeply included) is
// refused as the value of `key`, naming the file, so that whoever reads the error learns which
// file to mend.
template <class Json = JsonType>
Json parseFileText(const std::string& key, const std::string& file, std::string_view text) {
    try {
        return parseJsonText<Json>(text);
    } catch (const typename Json::exception& error) {
        throwInvalid(key, file + " is not JSON: " + error.what());
    }
}

inline const JsonType& requireArgument(const JsonType& args, const std::string& key) {
    if (!args.is_object() || !args.contains(key)) {
        throwMissing(key);
    }
    return args.at(key);
}

inline std::string requireString(const JsonType& args, const std::string& key) {
    return requireArgument(args, key).get<std::string>();
}

// An integer argument in [low, high], or `fallback` when the member is absent.
long long optionalInteger(const JsonType& args, const std::string& key, long long fallback,
                          long long low, long long high);

// Who made a call, as its optional "by" says: "page" or "script"; null when it does not say.
// Another value is InvalidServiceArgumentValue.
JsonType callerOf(const JsonType& args);

// Sets an artifact's metric and judges the change against the configuration's thresholds:
// answers the "thresholdCrossed" payload when it crossed one. Call with the data's lock held.
std::optional<JsonType> storeResult(ProjectData& data, const std::string& id,
                                    const std::string& metric, const JsonType& value);

// The artifact with this id, or an InvalidServiceArgumentValue error naming `key`. Call with
// the data's lock held.
const JsonType& findArtifact(const ProjectData& data, const std::string& id,
                             const std::string& key = "artifactId");

}  // namespace alm::detail
