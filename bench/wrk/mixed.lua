-- bench/system.sh: the mixed scenario, one route drawn per request by weight.
--
-- An action log is written far more than it is read: every sign-in, change
-- and removal of the platform is added, while queries come from people
-- investigating (by address first, then by condition). The listing scans the
-- whole table (no index can serve its statement), so it is the rare admin
-- screen; the empty endpoint stands for health checks and other cheap calls.
-- BENCH_MIX overrides the weights, e.g. "add=50,by-ip=20,conditions=10,listing=1,empty=19".
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local weights = { add = 50, ["by-ip"] = 20, conditions = 10, listing = 1, empty = 19 }
local mix = os.getenv("BENCH_MIX")
if mix and mix ~= "" then
  weights = {}
  for name, w in mix:gmatch("([%w-]+)=(%d+)") do
    if tonumber(w) > 0 then weights[name] = tonumber(w) end
  end
end
dofile(dir .. "common.lua").Use(weights)
