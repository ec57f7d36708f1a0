-- A script playing the front end over the bus: requests and replies, operations and their
-- results, cancellation, and the action protocol.
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local t = require("testing")
local json = t.json

local projectPath = project.open(arg[1])
local ui = dashboard.internal.UiService("fe1")
local fe = t.FrontEnd.new("fe1")

-- REST request -> reply with the service's answer.
local id = fe:send("UiService", "getAnalysisOptions",
                   {projectPath = projectPath, artifactId = "m1", artifactClass = "model"})
local reply = fe:reply(id)
t.eq(reply.error, "", "REST reply error")
t.eq(json.decode(reply.payload).result.ModelReferencesSimulationMode, "All", "REST reply payload")

-- A project service's failure comes back as the error object.
id = fe:send("ArtifactService", "getArtifact", {projectPath = projectPath, artifactId = "nope"})
reply = fe:reply(id)
t.check(reply.error:find("InvalidServiceArgumentValue", 1, true), "error object: " .. reply.error)

-- Another session's request is not answered by this UiService.
local other = t.FrontEnd.new("someone-else")
other.nextId = 5000
local ignored = other:send("UiService", "getAnalysisOptions", {})
host.pump(0.2)
t.eq(fe.replies[ignored], nil, "a request of another session is not answered here")
other:close()

-- Operation -> immediate id -> "operationResult".
id = fe:send("ArtifactService", "getArtifacts", {projectPath = projectPath}, false)
local operationId = json.decode(fe:reply(id).payload).operationId
t.check(operationId:match("^%x+%-%x+%-%x+%-%x+%-%x+$"), "operation id: " .. tostring(operationId))
local result = fe:event("operationResult", function(p) return p.operationId == operationId end)
t.eq(result.messageId, id, "operationResult messageId")
t.eq(json.decode(result.payload).result[1].id, "m1", "operation result")

-- A long operation cancelled through "cancelOperations"; its progress events reach the front
-- end once it has subscribed to the project.
local subscribed = fe:send("UiService", "subscribeToProjectEvents", {projectPath = projectPath})
t.eq(fe:reply(subscribed).error, "", "subscribeToProjectEvents")
id = fe:send("ExecutionService", "runAnalysis",
             {projectPath = projectPath, artifactId = "m1", steps = 200, stepMillis = 50}, false)
operationId = json.decode(fe:reply(id).payload).operationId
fe:event("analysisProgress", function(p) return p.operationId == operationId end)
local cancel = fe:send("UiService", "cancelOperations", {operations = {operationId}})
t.eq(json.decode(fe:reply(cancel).payload).result, true, "cancelOperations result")
result = fe:event("operationResult", function(p) return p.operationId == operationId end)
t.check(result.error ~= nil and result.payload == nil, "a cancelled operation reports an error")
t.check(json.encode(result.error):find("OperationCancelled", 1, true), json.encode(result.error))
cancel = fe:send("UiService", "cancelOperations", {operations = {operationId}})
t.eq(json.decode(fe:reply(cancel).payload).result, false, "cancelling again")

-- executeAction: the event goes out; the front end's answer completes the future.
local future = ui:executeAction("showLayout", "resolve-action", "fe1", 30, '["main"]')
local action = fe:event("executeAction")
t.eq(action.ActionId, "showLayout", "ActionId")
t.eq(action.Arguments, '["main"]', "Arguments")
t.eq(action.SessionId, "fe1", "SessionId")
local answer = fe:send("UiService", "frontEndUiEvent", {
  sessionId = "fe1", eventName = "resolve-action", value = "42",
  timestamp = (future:getTimestamp() + 1) * 1000})
t.eq(fe:reply(answer).error, "", "frontEndUiEvent reply")
t.check(host.waitFor(function() return future.Status == "COMPLETED" end, 10), "future completed")
t.eq(future.Value, "42", "future value")

fe:close()
host.release(ui)
t.check(project.close(projectPath), "project was open")
t.eq(project.close(projectPath), false, "closing twice")
