#include "UiService.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "FrontEndMessageService.hpp"
#include "GlobalServiceAccessor.hpp"
#include "HostFunctionCall.hpp"
#include "ProjectServiceAccessor.hpp"
#include "ServiceCalls.hpp"
#include "UiConfiguration.hpp"
#include "alm/ArtifactService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectExceptions.hpp"
#include "alm/ProjectService.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "dashboard/ReportService.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/Exception.hpp"
#include "foundation/core/except/IException.hpp"
#include "logging/Logging.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"
#include "orlix/host/MainThread.hpp"

namespace dashboard {

namespace {

using alm::JsonType;
using alm::utils::LogLevel;

// Signature texts handed to the logger next to __LINE__. They are plain literals, so changing a
// signature does not change them.
constexpr const char* kHandleMessageFunction =
    "dashboard::MessageHandlerResponse dashboard::UiService::handleMessage(const "
    "dashboard::FrontEndMessage&)";
constexpr const char* kExecuteActionFunction =
    "virtual std::shared_ptr<dashboard::ActionFuture> dashboard::UiService::executeAction(const "
    "ustring&, const ustring&, const ustring&, double, const ustring&)";
constexpr const char* kFrontEndUiEventFunction =
    "alm::JsonType dashboard::UiService::frontEndUiEvent(const ustring&, const ustring&, "
    "uint64_t, const ustring&)";
constexpr const char* kLogFrontEndMessageFunction =
    "void dashboard::UiService::logFrontEndMessage(const string&, const string&, const string&)";

// Disconnecting a connection whose signal is already gone does nothing, so this also works for
// services that ended before their subscription did. The vector keeps its elements.
void disconnectAll(std::vector<boost::signals2::connection>& connections) {
    for (auto& connection : connections) {
        connection.disconnect();
    }
}

}  // namespace

// ---- object and lifecycle ----

UiService::UiService(const std::string& session) : UiService(session, nullptr) {}

// The factories made by makeAccessors() only capture `this` here; none is called during
// construction, when no shared owner exists yet.
UiService::UiService(const std::string& session,
                     const std::function<void(AccessorTable&)>& adjustAccessors)
    : logger("UiService", false), session(session), accessors(makeAccessors()) {
    // Entries can be replaced or added at this point because init() has not yet walked the table
    // to connect global events.
    if (adjustAccessors) {
        adjustAccessors(accessors);
    }
}

UiService::~UiService() {
    try {
        projectClosedConnection.disconnect();
        messageHandlerConnection.disconnect();
        for (auto& connection : globalEventConnections) {
            connection.disconnect();
        }
        // No lock is taken: the handlers reach this object through weak pointers, and lock() on
        // those fails once the last owner is gone.
        for (auto& [path, subscription] : projectSubscriptions) {
            disconnectAll(subscription.connections);
        }
        // Balances registerService() in init(). An object that was never initialised must not give
        // back a registration it does not hold.
        if (registeredWithMessageService) {
            FrontEndMessageService::unregisterService();
        }
    } catch (...) {
        // Disconnecting does not throw in practice; nothing may leave a destructor.
    }
}

// Runs from the constructor's initialiser list, so it fills a local table and touches no member.
// The names are the values matched against a message's serviceClass.
UiService::AccessorTable UiService::makeAccessors() {
    AccessorTable table;
    // The two helpers hold the local table by reference and are used only inside this function.
    // emplace keeps the first entry if a name is given twice.
    const auto global = [&table](const char* name, GlobalServiceAccessor::ConnectorFactory f) {
        table.emplace(name, std::make_unique<GlobalServiceAccessor>(std::move(f)));
    };
    const auto project = [&table](const char* name, ProjectServiceAccessor::ConnectorFactory f) {
        table.emplace(name, std::make_unique<ProjectServiceAccessor>(std::move(f)));
    };
    // Needs no captures and is copied into the factories below, which live on after this function
    // has returned.
    const auto platformOf = [](const std::string& projectPath) {
        return alm::ProjectServicePlatform::get(toProjectHostPath(projectPath));
    };

    // The accessor lives inside this object, so capturing `this` cannot outlive it.
    global("UiService", [this]() -> std::shared_ptr<alm::IServiceConnector> {
        // Works only once a shared_ptr owns the object, which is why the lookup is deferred to the
        // call instead of being done while the table is built.
        return sharedFromThis<UiService>();
    });
    global("UiConfiguration", []() -> std::shared_ptr<alm::IServiceConnector> {
        return UiConfiguration::getShared();
    });
    global("ProjectFactory", []() -> std::shared_ptr<alm::IServiceConnector> {
        return alm::GlobalProjectFactory::get();
    });
    global("ProjectObserver", []() -> std::shared_ptr<alm::IServiceConnector> {
        return alm::GlobalProjectObserver::get();
    });
    // Two steps: the path text gives the project's platform, and the platform gives the service.
    // The create flag affects only the second step.
    project("ProjectService",
            [platformOf](const std::string& path,
                         bool create) -> std::shared_ptr<alm::IServiceConnector> {
                return alm::ProjectService::get(platformOf(path), create);
            });
    project("ArtifactService",
            [platformOf](const std::string& path,
                         bool create) -> std::shared_ptr<alm::IServiceConnector> {
                return alm::ArtifactService::get(platformOf(path), create);
            });
    project("ResultService",
            [platformOf](const std::string& path,
                         bool create) -> std::shared_ptr<alm::IServiceConnector> {
                return metric::data::ResultService::get(platformOf(path), create);
            });
    project("ExecutionService",
            [platformOf](const std::string& path,
                         bool create) -> std::shared_ptr<alm::IServiceConnector> {
                return metric::ExecutionService::get(platformOf(path), create);
            });
    // This lookup and the next go by host path and have no create flag, so both passes of
    // subscribeToProjectEvents() make the same request to them.
    project(
        "ConfigurationService",
        [](const std::string& path, bool /*create*/) -> std::shared_ptr<alm::IServiceConnector> {
            return metric::ConfigurationService::get(toProjectHostPath(path));
        });
    project(
        "ReportService",
        [](const std::string& path, bool /*create*/) -> std::shared_ptr<alm::IServiceConnector> {
            return dashboard::ReportService::get(toProjectHostPath(path));
        });
    return table;
}

// Must run after a shared_ptr owns the object; before that weakFromThis() is empty and each
// handler would return without doing anything. A second call would append the global event
// connections again, and events would be sent twice.
void UiService::init() {
    // The handlers hold the object weakly: a connection never keeps it alive, and a call in
    // progress keeps it alive until the call returns.
    const std::weak_ptr<UiService> weak = weakFromThis<UiService>();

    if (const auto observer = alm::GlobalProjectObserver::get()) {
        projectClosedConnection =
            observer->onProjectClosed([weak](const fl::filesystem::basic_path& path) {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                // On the main thread the entry can be removed at once, so no stale mark or
                // generation is needed.
                if (orlix::host::isMainThread()) {
                    self->handleProjectClosed(path);
                    return;
                }
                // The table changes on the main thread only; projects may close on any. The
                // mark is made now, so a subscribe that runs before the removal renews the
                // entry instead of keeping a dead one.
                const std::string key = fl::i18n::ustring_to_utf8(path.native());
                // An empty result means nobody subscribed to this project, and no main-thread work
                // is queued for it.
                const auto generation = self->markSubscriptionStale(key);
                if (!generation) {
                    return;
                }
                // The task owns copies of the key and the generation, since `path` is only a
                // reference for the length of the signal call. The object may be gone by the time
                // the task runs, hence the second lock().
                orlix::host::MainThread::instance().post([weak, key, generation] {
                    if (const auto self = weak.lock()) {
                        self->removeSubscription(key, generation);
                    }
                });
            });
    }

    const auto messageService = FrontEndMessageService::registerService();
    // Set before the null check, so the destructor unregisters even when no service came back.
    registeredWithMessageService = true;
    if (!messageService) {
        return;
    }

    // Project services are left out because they can be found only with a path;
    // subscribeToProjectEvents() connects those.
    for (const auto& [name, accessor] : accessors) {
        if (accessor->isProjectScoped()) {
            continue;
        }
        if (const auto connector = accessor->getConnector(FrontEndMessage{}, JsonType())) {
            // sendEventToFrontEnd() is static, so these connections hold no pointer to this
            // object.
            globalEventConnections.push_back(connector->onAny(&UiService::sendEventToFrontEnd));
        }
    }

    // Connected last, so a message cannot reach handleMessage() through this connection before the
    // global events are wired up.
    messageHandlerConnection = messageService->connectMessageHandler(
        session, FrontEndMessageService::MessageHandler(
                     [weak](const FrontEndMessage& message) -> MessageHandlerResponse {
                         const auto self = weak.lock();
                         if (!self) {
                             return {};
                         }
                         return self->handleMessage(message);
                     }));
}

// ---- dispatch ----

MessageHandlerResponse UiService::handleMessage(const FrontEndMessage& message) {
    // Shared and const, because the service call may still be reading the arguments after this
    // function has returned. Text is parsed only when the sender did not supply a parsed payload.
    const std::shared_ptr<const JsonType> payload =
        message.parsedPayload
            ? message.parsedPayload
            : std::make_shared<const JsonType>(alm::parseJsonText(message.servicePayload));
    const auto found = accessors.find(message.serviceClass);
    // An unknown service class gives an empty response, not an error reply; a null connector below
    // is treated the same way.
    if (found == accessors.end()) {
        return {};
    }
    // Copied out because the callbacks below can run when `message`, a reference, no longer
    // exists.
    const std::uint64_t messageId = message.messageId;
    try {
        auto connector = found->second->getConnector(message, *payload);
        if (!connector) {
            return {};
        }
        logger.log(kHandleMessageFunction, __LINE__, LogLevel::DEBUG, "Incoming message {0}.",
                   message.serviceCall);
        if (message.REST) {
            // The callback and the returned response share one promise: the caller holds the
            // response while the callback fills it in. No operation is created here, so the status
            // argument is null.
            PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
            alm::IServiceConnector::serviceCallShared(
                std::move(connector), message.serviceCall, payload,
                [messageId, promise](ServiceResponse&& response) {
                    onServiceReply(messageId, promise, std::move(response));
                },
                nullptr);
            return MessageHandlerResponse::deferred(std::move(promise));
        }
        // Must come before the connector is moved into serviceCallShared().
        auto operation = alm::createOperationForService(connector, 0, true);
        // Read now because `operation` is moved into the call below, while both the callback and
        // the reply still need its id.
        const boost::uuids::uuid operationId = operation->getMainId();
        alm::IServiceConnector::serviceCallShared(
            std::move(connector), message.serviceCall, payload,
            [messageId, operationId](ServiceResponse&& response) {
                onOperationReply(messageId, operationId, std::move(response));
            },
            std::move(operation));
        // This reply says only that the call was accepted. Its result follows as an event with the
        // same operation id, so the front end can match the two.
        JsonType reply = JsonType::object();
        reply["operationId"] = boost::uuids::to_string(operationId);
        return MessageHandlerResponse::immediate({messageId, toCompactText(reply), ""});
    } catch (...) {
        // Covers failures while finding the connector or starting the call, such as a
        // "projectPath" that is not a string. The payload stays empty and the error text is
        // filled, the reverse of a successful reply.
        return MessageHandlerResponse::immediate(
            {messageId, "", toCompactText(makeErrorObject(std::current_exception()))});
    }
}

JsonType makeErrorObject(const std::exception_ptr& error) {
    JsonType object = JsonType::object();
    // std::rethrow_exception() requires a non-null pointer, so the null case is answered first.
    if (!error) {
        object["what"] = "Unknown unhandled exception";
        return object;
    }
    // Rethrowing is the way to get at the type behind an exception_ptr. The handlers are tried in
    // order, with the one that yields most detail first: only a user exception gives "id" and
    // "msg", while std::runtime_error("x") gives just {"what":"x"}.
    try {
        std::rethrow_exception(error);
    } catch (const foundation::core::except::IUserException& e) {
        object["id"] = e.GetID();
        object["msg"] = fl::i18n::ustring_to_utf8(e.GetUnicodeMessageTxt());
        object["what"] = e.what();
    } catch (const foundation::core::except::IException& e) {
        object["what"] = e.what();
    } catch (const std::exception& e) {
        object["what"] = e.what();
    } catch (...) {
        object["what"] = "Unknown unhandled exception";
    }
    return object;
}

// Completes the promise made in handleMessage() for a REST message. A failed call completes it
// too, with the error as text, so the waiting side gets an answer either way.
void onServiceReply(std::uint64_t messageId, PromiseWrapper<ReplyPromise> promise,
                    alm::IServiceConnector::ServiceResponse&& response) {
    FrontEndMessageResponse reply;
    reply.messageId = messageId;
    if (!response.error) {
        reply.payload = std::move(response.result);
    } else {
        reply.error = toCompactText(makeErrorObject(response.error));
    }
    // A future cancelled (or completed) meanwhile drops the late answer.
    if (promise && promise->isPending()) {
        promise->setValue(foundation::spf::Message(std::move(reply)));
    }
}

// ---- operations ----

void onOperationReply(std::uint64_t messageId, const boost::uuids::uuid& operationId,
                      alm::IServiceConnector::ServiceResponse&& response) {
    // A named object is needed because sendEventToFrontEnd() takes a non-const reference and adds
    // "projectPath" to it. For message 7 the event holds "messageId" 7, the operation id, an empty
    // "projectPath" and either "payload" or "error".
    JsonType payload = JsonType::object();
    payload["messageId"] = messageId;
    payload["operationId"] = boost::uuids::to_string(operationId);
    if (!response.error) {
        payload["payload"] = std::move(response.result);
    } else {
        // Nested as an object here, whereas onServiceReply() sends the error as compact text.
        payload["error"] = makeErrorObject(response.error);
    }
    UiService::sendEventToFrontEnd(u"operationResult", u"", payload);
}

// True only if each operation reported being cancelled; an empty list gives true. Answers of true,
// false, true give false, with all three tried.
bool UiService::cancelOperations(const std::vector<std::string>& ids) {
    bool result = true;
    const boost::uuids::string_generator parse;
    for (const auto& id : ids) {
        // Text that is not a UUID makes the generator throw, which ends the loop; cancellations
        // already requested are not taken back.
        const boost::uuids::uuid uuid = parse(id);
        // Every id is tried, whatever the earlier ones answered.
        const bool cancelled = alm::OperationManager::get()->cancelOperation(uuid);
        result = result && cancelled;
    }
    return result;
}

// ---- own calls ----

namespace {

// Built once on first use; initialisation of a local static is thread-safe, which matters because
// calls arrive on the main thread and on others. Keys must follow parameter order: only their
// number is checked at compile time, so swapping "sessionId" and "eventName" would still compile.
const ServiceCallTable<UiService>& ownCalls() {
    using Calls = ServiceCallTable<UiService>;
    static const Calls calls{
        Calls::row("subscribeToProjectEvents", &UiService::subscribeToProjectEvents,
                   {"projectPath"}),
        Calls::row("unsubscribeToProjectEvents", &UiService::unsubscribeToProjectEvents,
                   {"projectPath"}),
        Calls::row("logFrontEndMessage", &UiService::logFrontEndMessage,
                   {"classOrDomain", "logLevel", "message"}),
        Calls::row("getAnalysisOptions", &UiService::getAnalysisOptions,
                   {"projectPath", "artifactId", "artifactClass"}),
        Calls::row("frontEndUiEvent", &UiService::frontEndUiEvent,
                   {"sessionId", "eventName", "timestamp", "value"}),
        // Static: it runs on any thread and touches no member (see scheduleServiceCall()).
        Calls::row("cancelOperations", &UiService::cancelOperations, {"operations"}),
    };
    return calls;
}

}  // namespace

JsonType UiService::serviceCallImpl(const std::string& name, const JsonType& args,
                                    std::shared_ptr<alm::OperationStatus> /*operationStatus*/) {
    return ownCalls().call(*this, name, args);
}

void UiService::scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self,
                                    const std::string& name, const JsonType& args,
                                    ServiceCallback callback,
                                    std::shared_ptr<alm::OperationStatus> operationStatus) {
    // Cancellation must not queue behind the main-thread work it may be meant to stop, and it
    // touches no member of this object.
    if (name == "cancelOperations") {
        scheduleOnAnyThread(std::move(self), name, args, std::move(callback),
                            std::move(operationStatus));
    } else {
        // The main thread runs these one after another. frontEndUiEvent() relies on that, as it
        // walks and erases from actionFutures without a lock.
        scheduleOnMainThread(std::move(self), name, args, std::move(callback),
                             std::move(operationStatus));
    }
}

void UiService::openDashboard() {
    // Waiting means the host function has finished when this returns, and an error it ended with
    // is thrown to the caller.
    callHostFunction("dashboard.UiService.internalOpenDashboard", session, true);
}

// ---- project event subscription ----

void UiService::subscribeToProjectEvents(const std::string& projectPath) {
    if (projectPath.empty()) {
        return;
    }
    // Filled under the lock but disconnected after it, so no signal code runs while the mutex is
    // held.
    std::vector<boost::signals2::connection> replaced;
    {
        std::lock_guard lock(projectSubscriptionsMutex);
        const auto found = projectSubscriptions.find(projectPath);
        if (found != projectSubscriptions.end()) {
            // A live entry makes a repeated call do nothing; connecting again would deliver each
            // event twice.
            if (!found->second.stale) {
                return;
            }
            // The project closed since this entry was made: its connections lead nowhere.
            replaced = std::move(found->second.connections);
            projectSubscriptions.erase(found);
        }
    }
    disconnectAll(replaced);
    const auto messageService = FrontEndMessageService::instance();
    // No entry is recorded in this case, so a later call can try again.
    if (!messageService) {
        return;
    }
    std::vector<boost::signals2::connection> connections;
    connections.reserve(accessors.size());
    try {
        for (const auto& [name, accessor] : accessors) {
            // The factory is called directly because getConnector() would ask with true and create
            // services. Only ProjectServiceAccessor has that member, so a project accessor of
            // another type is passed over.
            const auto* projectAccessor = dynamic_cast<ProjectServiceAccessor*>(accessor.get());
            if (projectAccessor == nullptr || !accessor->isProjectScoped()) {
                continue;
            }
            // False asks only for services that already exist; a null answer is skipped.
            if (const auto connector = projectAccessor->connectorFactory(projectPath, false)) {
                connections.push_back(connector->onAny(&UiService::sendEventToFrontEnd));
            }
        }
    } catch (...) {
        // No entry is recorded for them, so nothing else would ever disconnect them.
        disconnectAll(connections);
        throw;
    }
    {
        // The number is raised under the same lock, so no two entries share one, even for the same
        // path.
        std::lock_guard lock(projectSubscriptionsMutex);
        projectSubscriptions.emplace(
            projectPath, ProjectSubscription{std::move(connections), ++lastSubscriptionGeneration});
    }
    // Second pass, now allowing creation; the returned pointers are dropped. The entry already
    // exists, so if a factory throws here the connections can still be released by an unsubscribe
    // or by closing the project.
    for (const auto& [name, accessor] : accessors) {
        const auto* projectAccessor = dynamic_cast<ProjectServiceAccessor*>(accessor.get());
        if (projectAccessor != nullptr && accessor->isProjectScoped()) {
            projectAccessor->connectorFactory(projectPath, true);
        }
    }
}

void UiService::unsubscribeToProjectEvents(const std::string& projectPath) {
    // Without a generation the current entry goes, whichever subscription made it. A path with no
    // entry is ignored.
    removeSubscription(projectPath, std::nullopt);
}

void UiService::handleProjectClosed(const fl::filesystem::basic_path& path) {
    // The key is compared as plain text, so the path is turned into UTF-8 just as init() does for
    // the queued removal.
    unsubscribeToProjectEvents(fl::i18n::ustring_to_utf8(path.native()));
}

// First half of a close seen off the main thread. The entry stays in the table, and the returned
// generation tells the queued removeSubscription() which one was meant.
std::optional<std::uint64_t> UiService::markSubscriptionStale(const std::string& projectPath) {
    std::lock_guard lock(projectSubscriptionsMutex);
    const auto found = projectSubscriptions.find(projectPath);
    if (found == projectSubscriptions.end()) {
        return std::nullopt;
    }
    found->second.stale = true;
    return found->second.generation;
}

void UiService::removeSubscription(const std::string& projectPath,
                                   std::optional<std::uint64_t> generation) {
    std::vector<boost::signals2::connection> removed;
    {
        std::lock_guard lock(projectSubscriptionsMutex);
        const auto found = projectSubscriptions.find(projectPath);
        // A queued removal must not hit a renewed entry. If generation 5 is marked stale and a
        // subscribe replaces it with 6 before the removal runs, the removal still carries 5, finds
        // 6 and leaves it alone.
        if (found == projectSubscriptions.end() ||
            (generation && found->second.generation != *generation)) {
            return;
        }
        // Moved out so that disconnecting happens after the lock is released.
        removed = std::move(found->second.connections);
        projectSubscriptions.erase(found);
    }
    disconnectAll(removed);
}

// ---- analysis options and the log bridge ----

JsonType UiService::AnalysisOptions::to_json() const {
    // toResult() finds this member and uses it to build the reply's "result".
    JsonType object = JsonType::object();
    object["ModelReferencesSimulationMode"] = ModelReferencesSimulationMode;
    object["AnalyzeLibraries"] = AnalyzeLibraries;
    return object;
}

UiService::AnalysisOptions UiService::getAnalysisOptions(const std::string& /*projectPath*/,
                                                         const std::string& /*artifactId*/,
                                                         const std::string& /*artifactClass*/) {
    // The same answer for any project or artifact; the arguments are still required, since the
    // call table reads all three before calling.
    return AnalysisOptions{"All", true};
}

void UiService::logFrontEndMessage(const std::string& classOrDomain, const std::string& logLevel,
                                   const std::string& message) {
    // An unknown level name is reported through this object's own logger, and the message itself
    // still goes out as a warning.
    LogLevel level = LogLevel::WARN;
    if (const auto found = logLevelsByName.find(logLevel); found != logLevelsByName.end()) {
        level = found->second;
    } else {
        logger.log(kLogFrontEndMessageFunction, __LINE__, LogLevel::WARN, "Invalid log level {0}",
                   logLevel);
    }
    // Made for this one call, to ask whether the front end's domain is enabled and to supply its
    // items.
    const alm::utils::Logger domainLogger(classOrDomain, false);
    if (!domainLogger.isEnabled()) {
        return;
    }
    // Without a configuration the message is dropped. The raw pointers are borrowed from this
    // function's arguments, which stay valid until it returns.
    if (alm::utils::LoggerConfig* config = alm::utils::LoggerConfig::get()) {
        // The front end's text is the format itself, with nothing to fill in.
        config->output(alm::utils::LogParameters{level, classOrDomain.c_str(), "", 0,
                                                 message.c_str(), domainLogger.items()});
    }
}

// ---- actions, state and front-end events ----

std::shared_ptr<ActionFuture> UiService::executeAction(const ustring& actionId,
                                                       const ustring& resolveEvent,
                                                       const ustring& sessionId, double timeout,
                                                       const ustring& arguments) {
    logger.info(kExecuteActionFunction, __LINE__, "executeAction with sessionid '{0}'", sessionId);
    logger.info(kExecuteActionFunction, __LINE__, "executeAction with resolveEvent '{0}'",
                resolveEvent);
    logger.info(kExecuteActionFunction, __LINE__, "executeAction with actionId '{0}'", actionId);
    JsonType payload = JsonType::object();
    payload["ActionId"] = fl::i18n::ustring_to_utf8(actionId);
    payload["SessionId"] = fl::i18n::ustring_to_utf8(sessionId);
    payload["Arguments"] = fl::i18n::ustring_to_utf8(arguments);
    auto future = std::make_shared<ActionFuture>(resolveEvent, timeout);
    // Registered before the event is emitted, so even an immediate answer finds its future.
    registerFuture(sessionId, resolveEvent, future);
    emitGenericEvent(u"executeAction", payload);
    logger.info(kExecuteActionFunction, __LINE__, "executeAction event emitted with payload '{0}'",
                toCompactText(payload));
    return future;
}

// Registers a future without emitting anything, for an event the front end will send for some
// other reason.
std::shared_ptr<ActionFuture> UiService::registerActionFuture(const ustring& resolveEvent,
                                                              const ustring& sessionId,
                                                              double timeout) {
    auto future = std::make_shared<ActionFuture>(resolveEvent, timeout);
    registerFuture(sessionId, resolveEvent, future);
    return future;
}

std::shared_ptr<ActionFuture> UiService::getState(const ustring& stateString,
                                                  const ustring& sessionId, double timeout) {
    // A fresh random name for each query keeps two queries of one session apart. The front end
    // receives it as "ResolveUUID" and has to send it back as the event name.
    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    const ustring resolveEvent = fl::i18n::utf8_to_ustring(uuid);
    JsonType payload = JsonType::object();
    payload["StateString"] = fl::i18n::ustring_to_utf8(stateString);
    payload["SessionId"] = fl::i18n::ustring_to_utf8(sessionId);
    payload["ResolveUUID"] = uuid;
    auto future = std::make_shared<ActionFuture>(resolveEvent, timeout);
    registerFuture(sessionId, resolveEvent, future);
    emitGenericEvent(u"getState", payload);
    return future;
}

// The table keeps only a weak reference, so the caller must hold the returned future for an answer
// to reach it. Several futures may share one session and event.
void UiService::registerFuture(const ustring& sessionId, const ustring& resolveEvent,
                               const std::shared_ptr<ActionFuture>& future) {
    // multimap::emplace puts an equal key after the existing ones: oldest first.
    actionFutures.emplace(ActionFutureKey(sessionId, resolveEvent), future);
}

JsonType UiService::frontEndUiEvent(const ustring& sessionId, const ustring& eventName,
                                    std::uint64_t timestamp, const ustring& value) {
    logger.info(kFrontEndUiEventFunction, __LINE__, "FrontEnd Event with sessionid '{0}' received",
                sessionId);
    logger.info(kFrontEndUiEventFunction, __LINE__, "FrontEnd Event with id '{0}' received",
                eventName);
    logger.info(kFrontEndUiEventFunction, __LINE__, "FrontEnd Event with value '{0}' received",
                value);
    // Times are compared as signed milliseconds, the futures' own type. Only an answer stamped
    // strictly after the future's millisecond matches: one from that same millisecond may answer
    // an older question of the same name.
    const auto eventTime = static_cast<std::int64_t>(timestamp);
    auto [entry, end] = actionFutures.equal_range(ActionFutureKey(sessionId, eventName));
    while (entry != end) {
        const auto future = entry->second.lock();
        if (!future) {
            entry = actionFutures.erase(entry);
            continue;
        }
        if (eventTime > future->getTimestamp() && future->getStatus() == ActionStatus::STARTED) {
            future->setValue(value);
            future->setStatus(ActionStatus::COMPLETED);
            break;
        }
        ++entry;
    }
    return nullptr;
}

// ---- events ----

void UiService::sendEventToFrontEnd(const ustring& eventName, const ustring& projectPath,
                                    JsonType& payload) {
    // Writes into the caller's object and replaces any "projectPath" already there, even if no
    // message service exists to send it. A null payload becomes an object.
    payload["projectPath"] = fl::i18n::ustring_to_utf8(projectPath);
    const auto messageService = FrontEndMessageService::instance();
    if (!messageService) {
        return;
    }
    messageService->sendEvent({fl::i18n::ustring_to_utf8(eventName), toCompactText(payload)});
}

}  // namespace dashboard
