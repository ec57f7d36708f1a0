-- The script host itself: host functions and openDashboard, pumping, callback errors, the
-- log capture, projects, and a failing script's exit.
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local t = require("testing")
local orlix, failing = arg[1], arg[2]

-- openDashboard runs the Lua host function with the session, and waits for it.
local opened = {}
host.define("dashboard.UiService.internalOpenDashboard", function(...)
  opened[#opened + 1] = {...}
end)
local ui = dashboard.internal.UiService("session-42")
ui:openDashboard()
t.eq(#opened, 1, "openDashboard ran the function once, before returning")
t.eq(#opened[1], 1, "one input")
t.eq(opened[1][1], "session-42", "the session")

-- The host function's error reaches the caller of openDashboard.
host.define("dashboard.UiService.internalOpenDashboard", function() error("no browser here") end)
t.raises(function() ui:openDashboard() end, "no browser here")
t.eq(host.undefine("dashboard.UiService.internalOpenDashboard"), true, "undefine")
t.raises(function() ui:openDashboard() end, "dashboard.UiService.internalOpenDashboard")
host.release(ui)

-- waitFor has a deadline and reports it.
t.eq(host.waitFor(function() return false end, 0.05), false, "waitFor times out")
t.raises(function() host.pump(-1) end, "seconds")

-- A subscription handler's error is raised by the next pump, once.
-- The script does not hear its own publications, so the module's reply trips the handler.
local failingSub = connector.subscribe("/DashboardUiService/FrontEndResponse",
                                       function() error("handler broke") end)
connector.publish("/DashboardUiService/FrontEndEvent", "not json")
local ui2 = dashboard.internal.UiService("s2")
connector.publish("/DashboardUiService/FrontEndEvent", t.json.encode({
  messageId = 1, session = "s2", serviceClass = "UiService", REST = true,
  serviceCall = "getAnalysisOptions", servicePayload = {}}))
t.raises(function() host.waitFor(function() return false end, 10) end, "handler broke")
failingSub:close()
t.eq(failingSub:isOpen(), false, "closed")
failingSub:close()

-- The log: a front-end log message arrives as a record.
log.capture()
local logged = dashboard.internal.UiService("s3")
logged:serviceCall("logFrontEndMessage",
                   '{"classOrDomain":"FrontEnd","logLevel":"WARN","message":"from the page"}')
local found
for _, record in ipairs(log.records()) do
  if record.message:find("from the page", 1, true) then found = record end
end
t.check(found, "the log record arrived")
t.eq(found.level, "WARN", "level")
t.eq(type(found.func), "string", "func")
log.stop()
host.release(logged)
host.release(ui2)

-- Projects.
t.raises(function() project.open("/no/such/folder") end, "InvalidServiceArgumentValue")

-- A failing script ends `orlix run` with exit code 1 and its message on standard error.
local pipe = io.popen(string.format("%q run %q 2>&1", orlix, failing))
local output = pipe:read("a")
local _, _, code = pipe:close()
t.eq(code, 1, "exit code of a failing script")
t.check(output:find("deliberate failure", 1, true), "the message is printed: " .. output)
