#pragma once

// The dashboard's layout configuration store: one process-wide instance.
//
// Layouts are JSON objects kept by name in a JSON configuration file of the form
//   {"entries":[{"content":{"Layouts":[{"content":{"Name":"...", ...}}, ...]}}]}
// Each project may be given a file of its own; every other project uses the "" entry, which
// starts as the file shipped under the installation root. A file may have language variants:
// the file of the same name in a subfolder, named after the locale, of the file's own folder.
// Nothing is cached: every query reads and parses the file again, so edits show at once.
//
// Reached two ways, both handing out the instance of getShared(): as the host class
// "dashboard.internal.UiConfiguration" (host methods, on the host's main thread) and as the
// service "UIConfigurationService" (serviceCallImpl, on the worker pool: the framework's
// default scheduling). Errors are exceptions; the store writes no log records.
//
// Threads: every member may be called from any thread. The only state shared between calls is
// the project → file table, which the host methods and the service calls read and write from
// different threads; it is guarded by a reader/writer lock held only while the table is read
// or written, never while a file is read. Each query works on its own parsed copy of the file.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alm/IServiceConnector.hpp"
#include "alm/JsonType.hpp"
#include "alm/utils/Logger.hpp"
#include "fl/ustring.hpp"
#include "ocos/factory/full/Wrappable.hpp"

namespace dashboard {

class UiConfiguration : public ocos::factory::full::StdShareable, public alm::IServiceConnector {
  public:
    // The process-wide store, created on first use (thread-safe) and kept until the module is
    // unloaded.
    static std::shared_ptr<UiConfiguration> getShared();

    // A store of its own, starting from the installation's default file. The module uses
    // getShared(); own instances are for tests and measurements.
    UiConfiguration();
    ~UiConfiguration() override;

    int getSharingType() const override { return 0; }
    std::string getFullyQualifiedOcosTypeName() const override;
    ustring getServiceConnectorID() const override;

    // The file for `projectPath` (compared as given, no normalisation), else the "" entry.
    ustring getLayoutConfigFile(const ustring& projectPath) const;
    // Stores `filePath` as given for `projectPath`; "" replaces the default of every project
    // without a file of its own. Entries are never removed.
    void setLayoutConfigFile(const ustring& projectPath, const ustring& filePath);

    // The compact JSON text of the layout named `layoutName` (exact match, first one wins),
    // read from the `locale` variant of the project's file; not found there, from the global
    // locale's variant (or the file itself when it has none); "" when there is no such layout.
    // An empty `locale` means the global locale. JSON syntax and structure errors propagate;
    // a locale that is not a locale name raises std::invalid_argument.
    ustring getLayout(const ustring& projectPath, const ustring& layoutName,
                      const ustring& locale) const;
    // The layout names of the project's file itself (never a variant), in file order. A syntax
    // error propagates; an unexpected structure ends the list where it starts.
    std::vector<ustring> getLayoutNames(const ustring& projectPath) const;

    // The `locale` variant of `filePath` when it exists, else `filePath` unchanged.
    ustring getLocalizedConfigurationPath(const ustring& filePath, const ustring& locale) const;
    // The parsed file; null when it cannot be opened or read. Strict JSON: one value and
    // nothing but white space after it.
    alm::JsonType loadConfigurationFromFile(const ustring& filePath) const;

    // "getLayout", "getLayoutNames", "getLayoutConfigFile", "setLayoutConfigFile"; each
    // answers {"result": ...}; any other name answers null.
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;

  private:
    alm::utils::Logger logger;
    std::unordered_map<ustring, ustring> layoutConfigFiles;
    mutable std::shared_mutex layoutConfigFilesMutex;
};

}  // namespace dashboard
