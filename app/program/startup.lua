-- The startup script of `orlix serve`. The program sets the global `serve` (port, token,
-- project, openBrowser, launchBrowser) and the global `session`; this script defines the host
-- functions the module calls and opens the first dashboard session.

local function urlEncode(text)
  return (text:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
end

-- Called by UiService:openDashboard with the session it was made for.
host.define("dashboard.UiService.internalOpenDashboard", function(sessionName)
  local url = string.format("http://127.0.0.1:%d/?session=%s&token=%s", serve.port,
                            urlEncode(sessionName), urlEncode(serve.token))
  io.stdout:write("dashboard: ", url, "\n")
  io.stdout:flush()
  if serve.openBrowser then
    serve.launchBrowser(url)
  end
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
