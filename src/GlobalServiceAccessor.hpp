#pragma once

#include <functional>
#include <memory>

#include "UiService.hpp"

namespace dashboard {

// A service that belongs to no project: the same connector for every request.
class GlobalServiceAccessor : public UiService::IProjectAccessor {
  public:
    using ConnectorFactory = std::function<std::shared_ptr<alm::IServiceConnector>()>;

    explicit GlobalServiceAccessor(ConnectorFactory factory)
        : connectorFactory(std::move(factory)) {}

    std::shared_ptr<alm::IServiceConnector> getConnector(const FrontEndMessage& message,
                                                         const alm::JsonType& payload) override;
    bool isProjectScoped() const override { return false; }

    const ConnectorFactory connectorFactory;
};

}  // namespace dashboard
