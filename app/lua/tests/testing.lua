-- Helpers for the host-script tests: checks that fail with a clear message, a small JSON
-- codec, and a front end played over the bus. Every wait has a deadline.
local testing = {}

function testing.check(condition, message)
  if not condition then error(message or "check failed", 2) end
end

function testing.eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %s, got %s", what or "value", tostring(expected),
                        tostring(actual)), 2)
  end
end

-- Runs fn, which must raise; returns the error text, checked to contain every pattern (plain).
function testing.raises(fn, ...)
  local ok, message = pcall(fn)
  if ok then error("expected an error, got none", 2) end
  message = tostring(message)
  for _, text in ipairs({...}) do
    if not message:find(text, 1, true) then
      error(string.format("error %q does not contain %q", message, text), 2)
    end
  end
  return message
end

-- JSON: enough for the front-end protocol.
local json = {}
testing.json = json

local function encodeString(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    local named = {['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t'}
    return named[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

function json.encode(value)
  local kind = type(value)
  if kind == "string" then return encodeString(value)
  elseif kind == "number" then
    return math.type(value) == "integer" and tostring(value) or string.format("%.17g", value)
  elseif kind == "boolean" then return tostring(value)
  elseif value == json.null or value == nil then return "null"
  elseif kind == "table" then
    if #value > 0 or next(value) == nil and getmetatable(value) == json.arrayMeta then
      local parts = {}
      for i, v in ipairs(value) do parts[i] = json.encode(v) end
      return "[" .. table.concat(parts, ",") .. "]"
    end
    local keys = {}
    for k in pairs(value) do keys[#keys + 1] = k end
    table.sort(keys)
    local parts = {}
    for i, k in ipairs(keys) do parts[i] = encodeString(k) .. ":" .. json.encode(value[k]) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  error("cannot encode a " .. kind)
end

json.null = setmetatable({}, {__tostring = function() return "null" end})
json.arrayMeta = {}
function json.array(t) return setmetatable(t or {}, json.arrayMeta) end

function json.decode(text)
  local pos = 1
  local function fail(what) error(string.format("JSON: %s at %d in %s", what, pos, text), 0) end
  local function skip() pos = text:find("[^ \t\r\n]", pos) or #text + 1 end
  local value
  local function str()
    local out = {}
    pos = pos + 1
    while true do
      local c = text:sub(pos, pos)
      if c == "" then fail("unterminated string") end
      if c == '"' then pos = pos + 1; return table.concat(out) end
      if c == "\\" then
        local e = text:sub(pos + 1, pos + 1)
        local simple = {['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n',
                        r = '\r', t = '\t'}
        if e == "u" then
          out[#out + 1] = utf8.char(tonumber(text:sub(pos + 2, pos + 5), 16))
          pos = pos + 6
        else
          out[#out + 1] = simple[e] or fail("bad escape")
          pos = pos + 2
        end
      else
        out[#out + 1] = c
        pos = pos + 1
      end
    end
  end
  function value()
    skip()
    local c = text:sub(pos, pos)
    if c == "{" then
      local object = {}
      pos = pos + 1; skip()
      if text:sub(pos, pos) == "}" then pos = pos + 1; return object end
      while true do
        skip()
        if text:sub(pos, pos) ~= '"' then fail("expected a key") end
        local key = str(); skip()
        if text:sub(pos, pos) ~= ":" then fail("expected ':'") end
        pos = pos + 1
        object[key] = value(); skip()
        local sep = text:sub(pos, pos); pos = pos + 1
        if sep == "}" then return object end
        if sep ~= "," then fail("expected ',' or '}'") end
      end
    elseif c == "[" then
      local array = json.array()
      pos = pos + 1; skip()
      if text:sub(pos, pos) == "]" then pos = pos + 1; return array end
      while true do
        array[#array + 1] = value(); skip()
        local sep = text:sub(pos, pos); pos = pos + 1
        if sep == "]" then return array end
        if sep ~= "," then fail("expected ',' or ']'") end
      end
    elseif c == '"' then return str()
    elseif text:sub(pos, pos + 3) == "true" then pos = pos + 4; return true
    elseif text:sub(pos, pos + 4) == "false" then pos = pos + 5; return false
    elseif text:sub(pos, pos + 3) == "null" then pos = pos + 4; return json.null
    else
      local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
      if not number or number == "" then fail("unexpected character") end
      pos = pos + #number
      return math.tointeger(tonumber(number)) or tonumber(number)
    end
  end
  local result = value(); skip()
  if pos <= #text then fail("trailing text") end
  return result
end

-- A front end of one session, played over the bus: it sends requests and keeps the replies
-- and events it receives.
local FrontEnd = {}
FrontEnd.__index = FrontEnd
testing.FrontEnd = FrontEnd

function FrontEnd.new(sessionName)
  local self = setmetatable({session = sessionName, nextId = 100, replies = {}, events = {}}, FrontEnd)
  self.replySubscription = connector.subscribe("/DashboardUiService/FrontEndResponse", function(text)
    local reply = json.decode(text)
    self.replies[reply.messageId] = reply
  end)
  self.eventSubscription = connector.subscribe("/DashboardUiService/FrontEndEvent", function(text)
    self.events[#self.events + 1] = json.decode(text)
  end)
  return self
end

function FrontEnd:close()
  self.replySubscription:close()
  self.eventSubscription:close()
end

-- Sends a request; returns its messageId.
function FrontEnd:send(serviceClass, call, payload, rest)
  self.nextId = self.nextId + 1
  connector.publish("/DashboardUiService/FrontEndEvent", json.encode({
    messageId = self.nextId, session = self.session, serviceClass = serviceClass,
    REST = rest ~= false, serviceCall = call, servicePayload = payload or {}}))
  return self.nextId
end

-- The reply to messageId, waited for up to `seconds`; fails the test without one.
function FrontEnd:reply(messageId, seconds)
  local arrived = host.waitFor(function() return self.replies[messageId] ~= nil end, seconds or 10)
  testing.check(arrived, "no reply to request " .. messageId)
  return self.replies[messageId]
end

-- The first event named `name` for which match(payload) holds, waited for up to `seconds`.
function FrontEnd:event(name, match, seconds)
  local found
  host.waitFor(function()
    for _, event in ipairs(self.events) do
      if event.eventName == name and (match == nil or match(event.eventPayload)) then
        found = event.eventPayload
        return true
      end
    end
  end, seconds or 10)
  testing.check(found ~= nil, "no " .. name .. " event arrived")
  return found
end

return testing
