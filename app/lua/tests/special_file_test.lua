-- The layout store pointed at a FIFO: every request is answered, more of them than the pool
-- has workers, and the program then ends by itself (ctest's timeout catches a hang).
package.path = arg[0]:match("(.*/)") .. "?.lua;" .. package.path
local t = require("testing")
local json = t.json

local fifo = os.tmpname()
os.remove(fifo)
t.check(os.execute(string.format("mkfifo %q", fifo)), "mkfifo " .. fifo)

local fe = t.FrontEnd.new("fifo")
local ui = dashboard.internal.UiService("fifo")
local set = fe:send("UiConfiguration", "setLayoutConfigFile", {projectPath = "", filePath = fifo})
t.eq(fe:reply(set).error, "", "setLayoutConfigFile")

local requests = 64
local ids = {}
for i = 1, requests do
  if i % 2 == 0 then
    ids[i] = fe:send("UiConfiguration", "getLayoutNames", {projectPath = "/p"})
  else
    ids[i] = fe:send("UiConfiguration", "getLayout", {projectPath = "/p", layoutName = "A", locale = ""})
  end
end
for i = 1, requests do
  local reply = fe:reply(ids[i])
  t.eq(reply.error, "", "request " .. i)
  local result = json.decode(reply.payload).result
  if i % 2 == 0 then
    t.eq(#result, 0, "a FIFO holds no layout names")
  else
    t.eq(result, "", "a FIFO holds no layout")
  end
end

-- Later requests of other kinds are answered too.
local info = fe:send("UiService", "getAnalysisOptions", {projectPath = "", artifactId = "", artifactClass = ""})
t.eq(fe:reply(info).error, "", "a later request")

fe:close()
host.release(ui)
os.remove(fifo)
print("special file: every request answered")
