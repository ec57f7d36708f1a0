-- The module's host classes from Lua, end to end through the class system.
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local t = require("testing")

local internal = dashboard.internal
t.eq(tostring(internal), "dashboard.internal", "package name")
t.raises(function() return internal.NoSuchClass end, "dashboard.internal", "NoSuchClass")
t.eq(nosuchglobal, nil, "an unknown global stays nil")

-- ActionFuture: construction, properties, statics, methods.
local Future = internal.ActionFuture
local saved = Future.getDefaultTimeout()
t.eq(saved, 60.0, "default timeout")
local future = Future("resolve-1")
t.eq(future.Status, "STARTED", "Status")
t.eq(future.Value, "null", "Value")
t.eq(future.Timeout, 60.0, "Timeout")
t.eq(math.type(future:getTimestamp()), "integer", "getTimestamp gives an integer")
Future.setDefaultTimeout(2.5)
t.eq(Future.getDefaultTimeout(), 2.5, "static round trip")
t.eq(Future("resolve-2").Timeout, 2.5, "new objects read the default")
t.eq(future.Timeout, 60.0, "old objects keep theirs")
future.Timeout = 0
t.eq(future:getFinalTimeout(), future:getTimestamp(), "final timeout for Timeout 0")
Future.setDefaultTimeout(saved)

-- Host errors carry their identifiers.
t.raises(function() future.Status = "COMPLETED" end, "ocos:invoke:ReadOnlyProperty", "Status")
t.raises(function() future.Timeout = "soon" end, "ocos:invoke:WrongInputType")
t.raises(function() return future.NoSuchProperty end, "ocos:invoke:UnknownMember")
t.raises(function() return Future.noSuchStatic end, "ocos:invoke:UnknownMember")
t.raises(function() Future(1) end, "ocos:invoke:WrongInputType")
t.raises(function() Future() end, "ocos:invoke:WrongInputCount")
t.raises(function() Future.setDefaultTimeout(true) end, "boolean has no host value")

-- UiService: overloads by argument count, results, module errors.
local ui = internal.UiService("s1")
local options = '{"projectPath":"/p","artifactId":"a","artifactClass":"model"}'
t.eq(ui:serviceCall("getAnalysisOptions", options),
     '{"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}}', "serviceCall")
t.eq(ui:serviceCall("noSuchCall", "{}"), "null", "unknown call")
t.raises(function() ui:serviceCall("getAnalysisOptions", "{}") end,
         "alm:project_except:InvalidServiceArgument")
t.raises(function() ui:serviceCall("getAnalysisOptions", "") end, "parse")
t.raises(function() ui.serviceCall("getAnalysisOptions", "{}") end, "obj:serviceCall")
-- A text with a NUL is refused whole, never cut at the NUL.
t.raises(function() ui:serviceCall("getAnalysisOptions\0x", options) end,
         "ocos:invoke:WrongInputType", "input 2", "char with a NUL character")
t.raises(function() ui:serviceCall("getAnalysisOptions", options .. "\0junk") end,
         "ocos:invoke:WrongInputType", "input 3", "char with a NUL character")

local three = ui:executeAction("action", "resolve-3", "s1")
t.eq(three.Timeout, saved, "executeAction without a timeout uses the default")
local four = ui:executeAction("action", "resolve-4", "s1", 7)
t.eq(four.Timeout, 7.0, "executeAction with a timeout")
local five = ui:executeAction("action", "resolve-5", "s1", 8, "[1]")
t.eq(five.Timeout, 8.0, "executeAction with arguments")
t.raises(function() ui:executeAction("action") end, "ocos:invoke:WrongInputCount")
t.eq(tostring(ui:getState("Layout", "s1", 0)):match("^[%w.]+"), "dashboard.internal.ActionFuture",
     "getState gives a future")

-- UiConfiguration: a sequence comes back as a Lua sequence.
local configuration = internal.UiConfiguration()
local names = configuration:getLayoutNames("/no/such/project")
t.eq(type(names), "table", "layout names")
t.check(#names > 0, "the shipped layouts have names")
t.eq(type(configuration:getLayout("/no/such/project", names[1], "")), "string", "layout text")

-- One Lua value per host object; released objects are invalid; double release is an error.
t.check(ui == ui, "identity")
host.release(future)
local released = "object of class 'dashboard.internal.ActionFuture'"
t.raises(function() return future.Status end, "ocos:invoke:InvalidObject", released)
t.raises(function() future:getTimestamp() end, "ocos:invoke:InvalidObject", released)
t.raises(function() host.release(future) end, "ocos:invoke:InvalidObject", released)
t.raises(function() host.release("text") end, "host object")

-- Dropped objects are released by collection.
do local _ = Future("garbage") end
collectgarbage(); collectgarbage()
t.eq(tostring(ui):match("^[%w.]+"), "dashboard.internal.UiService", "ui still alive")
