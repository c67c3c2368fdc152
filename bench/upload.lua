-- wrk: small uploads over kept-alive connections, rotating over 100 series/volume names so that
-- every request writes a file but the library does not grow without end.
--   wrk ... -s bench/upload.lua URL -- bookdrop|nginx BODY_BYTES
local names = 100
local counter = 0
local style = "bookdrop"
local body = ""
local threads = 0

-- Runs in wrk's main state, once per thread: each thread starts at another name, so threads do
-- not write the same file in lockstep.
function setup(thread)
  thread:set("first_name", threads * 37)
  threads = threads + 1
end

function init(args)
  style = args[1] or style
  body = string.rep("b", tonumber(args[2] or 65536))
  counter = first_name or 0
end

function request()
  counter = counter + 1
  local n = counter % names
  local series = "Series-" .. math.floor(n / 10)
  local volume = "Vol-" .. n
  if style == "nginx" then
    return wrk.format("PUT", "/novels/" .. series .. "/" .. volume .. "/" .. volume .. ".epub",
                      {["Content-Type"] = "application/epub+zip"}, body)
  end
  return wrk.format("POST", "/upload?format=Novel&series=" .. series .. "&volume=" .. volume,
                    {["Content-Type"] = "application/epub+zip"}, body)
end
