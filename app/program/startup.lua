-- The startup script of `orlix serve`. The program sets the global `serve` (port, project,
-- dashboardOpened) and the global `session`; this script defines the host functions the
-- module calls and opens the first dashboard session.

-- Called by UiService:openDashboard with the session it was made for. The program makes it
-- the session that pages without one in their address join, records it for `orlix list`,
-- prints the link and opens a browser on it.
host.define("dashboard.UiService.internalOpenDashboard", function(sessionName)
  serve.dashboardOpened(sessionName)
end)

-- Queued by the module when the host exits: release what this script made.
host.define("dashboard.UiService.shutdown", function()
  if ui ~= nil then
    host.release(ui)
    ui = nil
  end
  io.stdout:write("dashboard: session ", session, " closed\n")
  io.stdout:flush()
end)

ui = dashboard.internal.UiService(session)
ui:openDashboard()
