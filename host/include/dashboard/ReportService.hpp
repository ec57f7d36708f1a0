#pragma once

#include <memory>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

// The stand-in report service: reports generated from the project's results.
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace dashboard {

class ReportService : public alm::ProjectScopedService {
  public:
    // The service of the open project at `projectPath`; null when none is open there.
    static std::shared_ptr<ReportService> get(const fl::filesystem::basic_path& projectPath);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ReportService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
};

}  // namespace dashboard
