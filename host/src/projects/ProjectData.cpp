#include "ProjectData.hpp"

#include "fl/filesystem/basic_ifstream.hpp"
#include "fl/filesystem/operations.hpp"

#include <iterator>
#include <string>

namespace alm::detail {

using foundation::core::except::Exception;

void throwMissing(const std::string& key) {
    throw Exception<project_except::InvalidServiceArgument>(
        project_except::InvalidServiceArgument(key));
}

// Must not return: findArtifact ends with this call and has no value to give back after it.
void throwInvalid(const std::string& key, const std::string& problem) {
    throw Exception<project_except::InvalidServiceArgumentValue>(
        project_except::InvalidServiceArgumentValue(key, problem));
}

long long optionalInteger(const JsonType& args, const std::string& key, long long fallback,
                          long long low, long long high) {
    // A missing key gives the fallback, which is not tested against low and high. A key that is
    // present but null is an error instead.
    if (!args.is_object() || !args.contains(key)) {
        return fallback;
    }
    const JsonType& value = args.at(key);
    if (!value.is_number_integer()) {
        throwInvalid(key, "expected an integer");
    }
    const long long number = value.get<long long>();
    // A value above the long long range has wrapped in number, for example 18446744073709551615 to
    // -1, so the upper limit is tested on the unsigned value first.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > (unsigned long long)high) {
        throwInvalid(key, "must be at most " + std::to_string(high));
    }
    if (number < low || number > high) {
        throwInvalid(key,
                     "must be between " + std::to_string(low) + " and " + std::to_string(high));
    }
    return number;
}

JsonType callerOf(const JsonType& args) {
    if (!args.is_object() || !args.contains("by")) {
        return nullptr;
    }
    const JsonType& by = args.at("by");
    if (by != "page" && by != "script") {
        throwInvalid("by", "expected \"page\" or \"script\"");
    }
    return by;
}

std::optional<JsonType> storeResult(ProjectData& data, const std::string& id,
                                    const std::string& metric, const JsonType& value) {
    JsonType& metrics = data.results[id];
    const auto old = metrics.is_object() ? metrics.find(metric) : metrics.end();
    const JsonType before = old != metrics.end() ? *old : JsonType();
    metrics[metric] = value;
    return data.thresholds.observe(data.configuration, id, metric, before, value);
}

// Returns a reference into data.artifacts, so the caller must not let that element be changed or
// removed while using it. With equal ids the first match wins. key is the argument named in the
// error when nothing matches.
const JsonType& findArtifact(const ProjectData& data, const std::string& id,
                             const std::string& key) {
    for (const auto& artifact : data.artifacts) {
        if (artifact.at("id") == id) {
            return artifact;
        }
    }
    throwInvalid(key, "no artifact with that id");
}

namespace {

// "project.json" member `key` must be of the given kind when present.
void checkMember(const JsonType& file, const char* key, bool (JsonType::*isKind)() const noexcept,
                 const char* kind) {
    // isKind is a pointer to one of JsonType's type tests, called on the member's value. An
    // explicit null fails it.
    if (file.contains(key) && !(file.at(key).*isKind)()) {
        throwInvalid(std::string("project.json ") + key, std::string("expected ") + kind);
    }
}

}  // namespace

// For a folder named "demo" this gives the name "demo" and one artifact of class "model" whose id
// and name are both "demo".
JsonType defaultProjectFile(const fl::filesystem::basic_path& folder) {
    const std::string folderName = folder.filename().utf8();
    const std::string name = folderName.empty() ? "project" : folderName;
    JsonType artifacts = JsonType::array();
    artifacts.push_back({{"id", name}, {"class", "model"}, {"name", name}});
    return {{"name", name},
            {"artifacts", std::move(artifacts)},
            {"configuration", {{"analysisSteps", 10}}}};
}

std::shared_ptr<ProjectData> loadProjectData(const fl::filesystem::basic_path& folder) {
    auto data = std::make_shared<ProjectData>();
    const std::string folderName = folder.filename().utf8();
    data->name = folderName.empty() ? "project" : folderName;

    const fl::filesystem::basic_path path = folder / u"project.json";
    fl::filesystem::basic_ifstream file(path);
    const JsonType content =
        file.is_open() ? parseFileText("project.json", path.utf8(),
                                       std::string((std::istreambuf_iterator<char>(file)), {}))
                       : defaultProjectFile(folder);
    if (!content.is_object()) {
        throwInvalid("project.json", "expected an object");
    }
    checkMember(content, "name", &JsonType::is_string, "a string");
    checkMember(content, "artifacts", &JsonType::is_array, "an array");
    checkMember(content, "results", &JsonType::is_object, "an object");
    checkMember(content, "configuration", &JsonType::is_object, "an object");
    checkMember(content, "reports", &JsonType::is_array, "an array");
    checkMember(content, "layoutFile", &JsonType::is_string, "a string");
    if (content.contains("name")) {
        data->name = content.at("name").get<std::string>();
    }
    for (const auto& artifact : content.value("artifacts", JsonType::array())) {
        if (!artifact.is_object() || !artifact.contains("id") || !artifact.at("id").is_string()) {
            throwInvalid("project.json artifacts", "each artifact needs a string \"id\"");
        }
        JsonType entry = {{"id", artifact.at("id")},
                          {"class", artifact.value("class", "model")},
                          {"name", artifact.value("name", artifact.at("id").get<std::string>())}};
        data->artifacts.push_back(std::move(entry));
    }
    data->results = content.value("results", JsonType::object());
    for (const auto& metrics : data->results) {
        if (!metrics.is_object()) {
            throwInvalid("project.json results", "each artifact's results must be an object");
        }
    }
    data->configuration = content.value("configuration", JsonType::object());
    data->reports = content.value("reports", JsonType::array());
    return data;
}

}  // namespace alm::detail
