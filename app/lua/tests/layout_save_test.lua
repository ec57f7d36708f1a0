-- A layout saved from a front end is the project's from then on, in a restarted host too.
-- Run twice on one copy of a project: `save` (the first host), then `restart` (a new process).
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local t = require("testing")
local json = t.json

local projectPath = project.open(arg[1])
local phase = arg[2]
local ui = dashboard.internal.UiService("fe1")
local fe = t.FrontEnd.new("fe1")
local ownFile = projectPath .. "/dashboard/layouts/DefaultDashboardConfiguration.json"

local function call(serviceClass, name, payload)
  local reply = fe:reply(fe:send(serviceClass, name, payload))
  t.eq(reply.error, "", name .. " error")
  return json.decode(reply.payload).result
end

local function servedTitle()
  local layout = call("UiConfiguration", "getLayout",
                      {projectPath = projectPath, layoutName = "Overview", locale = "en-US"})
  return json.decode(layout).Widgets[1].Title
end

if phase == "save" then
  t.eq(call("UiConfiguration", "getLayoutConfigFile", {projectPath = projectPath}):find(
    "/toolbox/dashboard/", 1, true) ~= nil, true, "the installation's file before the save")
  call("UiService", "subscribeToProjectEvents", {projectPath = projectPath})
  local read = call("ConfigurationService", "getEditableLayout",
                    {projectPath = projectPath, layoutName = "Overview", locale = "en-US"})
  read.layout.Widgets[1].Title = "Saved title"
  local saved = call("ConfigurationService", "saveLayout",
                     {projectPath = projectPath, layout = read.layout, version = read.version,
                      locale = "en-US"})
  t.eq(saved.file, ownFile, "the project's own file")
  -- Another page hears of it, and what the store serves is the saved layout at once.
  t.eq(fe:event("layoutSaved").version, saved.version, "the layoutSaved event")
  t.eq(call("UiConfiguration", "getLayoutConfigFile", {projectPath = projectPath}), ownFile,
       "the store follows the project's file")
  t.eq(servedTitle(), "Saved title", "the saved layout, served")
elseif phase == "restart" then
  t.eq(call("UiConfiguration", "getLayoutConfigFile", {projectPath = projectPath}), ownFile,
       "a restarted host uses the project's file")
  t.eq(servedTitle(), "Saved title", "the saved layout, after the restart")
else
  error("phase: save or restart")
end

fe:close()
host.release(ui)
