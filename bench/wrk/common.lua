-- Shared by the wrk scripts of bench/system.sh: the requests of each route,
-- the weighted choice of the mixed scenario, the count of answers by status
-- and by envelope, and (optionally) latency by status, 1 s slices and an
-- open-loop pace. Each route script loads this file and calls Use().
--
-- Environment (read by every wrk thread):
--   BENCH_RUN         prefix of the ids of added actions (unique per run)
--   BENCH_QUERY_IPS   how many IP addresses 10.1.x.y the seeded table holds
--                     (queries pick one of them; default 2000)
--   BENCH_TRACK=1     latency by status: each request carries a traceparent
--                     whose trace id numbers it, the API sends it back on
--                     every answer (its refusals included), and the answer's
--                     time is taken against the request's (CLOCK_MONOTONIC);
--                     also counts sends and answers per wall-clock second
--   BENCH_RATE=R      open-loop pace: R requests per second in all (with
--                     BENCH_THREADS threads), each free connection taking
--                     the next slot of its thread's schedule; slots more
--                     than 1 s late are dropped and counted as "missed"
--   BENCH_THREADS     wrk's -t (needed with BENCH_RATE)
--   BENCH_T0          slices count seconds from this wall-clock time
--
-- done() prints lines starting with "BENCH " that bench/system.sh reads:
--   BENCH status CODE COUNT          answers by HTTP status (503T: a 503 with
--                                    a body, i.e. the time-out's answer)
--   BENCH envelope_failures N        200 answers whose envelope is not success
--   BENCH lat CLASS N P50 P99 MAX    (BENCH_TRACK) latency in ms by class:
--                                    2xx, 503 (empty body: refusal), 503T, other
--   BENCH slice SECOND SENT 2XX 503 OTHER  (BENCH_TRACK) per second from BENCH_T0
--   BENCH missed N                   (BENCH_RATE) slots dropped
local M = {}

local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
  int clock_gettime(int clk, bench_timespec *ts);
]]
local ts = ffi.new("bench_timespec")
local function mono_us()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) * 1e6 + tonumber(ts.tv_nsec) / 1e3
end
-- Slices are seconds since BENCH_T0 (a wall-clock time, seconds since the
-- epoch with a fraction; default 0): the same numbering in every thread and
-- in runs started one after the other.
local t0 = tonumber(os.getenv("BENCH_T0") or "0")
local function wall_s()
  ffi.C.clock_gettime(0, ts) -- CLOCK_REALTIME
  return math.floor(tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9 - t0)
end

local run = os.getenv("BENCH_RUN") or tostring(os.time())
local query_ips = tonumber(os.getenv("BENCH_QUERY_IPS") or "2000")
local track = os.getenv("BENCH_TRACK") == "1"
local rate = tonumber(os.getenv("BENCH_RATE") or "")
local nthreads = tonumber(os.getenv("BENCH_THREADS") or "1")

-- --- The requests ----------------------------------------------------------

local json_headers = { ["Content-Type"] = "application/json" }
local actions = { "login", "logout", "update", "delete" }

-- One of the seeded addresses 10.1.x.y (bench/system.sh fills the table with
-- the same number of rows for each): answers of the queries keep their size
-- however many actions the adds bring, which use 10.2.x.y.
local function query_ip()
  local n = math.random(0, query_ips - 1)
  return string.format("10.1.%d.%d", math.floor(n / 256), n % 256)
end

local counter = 0
local tid = 1 -- this thread's number, from 1 (setup gives it as the global "tid")

M.routes = {}

-- POST /add-actions with an id no other request of any run uses.
M.routes.add = function()
  counter = counter + 1
  local n = counter
  local body = string.format(
    '{"id":"%s-%d-%d","subjectId":"u%d","subjectName":"user-%d","subjectDescription":"",' ..
    '"subjectType":"user","subjectAction":"%s","objectId":"o%d","objectName":"console",' ..
    '"objectDescription":"","ip":"10.2.%d.%d","requestUrl":"/login",' ..
    '"executeDate":"2024-06-30 10:%02d:%02d","data":"{\\"agent\\":\\"bench\\"}"}',
    run, tid, n, n % 1000, n % 1000, actions[n % 4 + 1], n % 500,
    math.random(0, 255), math.random(0, 255), math.floor(n / 60) % 60, n % 60)
  return wrk.format("POST", "/add-actions", json_headers, body)
end

-- GET /get-actions-by-ip (the action service's indexed query), body {"ip":...}.
M.routes["by-ip"] = function()
  return wrk.format("GET", "/get-actions-by-ip", json_headers,
    string.format('{"ip":"%s"}', query_ip()))
end

-- POST /get-actions-by-conditions: one address and two of the four actions.
M.routes.conditions = function()
  return wrk.format("POST", "/get-actions-by-conditions", json_headers,
    string.format('{"conditions":"ip = \\"%s\\" and subjectAction in (\\"login\\", \\"logout\\")"}',
      query_ip()))
end

-- GET /get-actions filtered by one address: the API's own statement, which
-- no index serves (every listing scans the table).
M.routes.listing = function()
  return wrk.format("GET", "/get-actions", json_headers,
    string.format('{"ip":"%s"}', query_ip()))
end

-- GET /from/me: the endpoint with no work of its own.
M.routes.empty = function()
  return wrk.format("GET", "/from/me")
end

-- --- Counting ----------------------------------------------------------------

-- Globals of each thread's state, collected by done() through thread:get,
-- which copies only flat tables correctly (wrk 4.1 breaks nested ones).
local classes = { "2xx", "503", "503T", "other" }
statuses = {}          -- status text -> count
envelope_failures = 0
lat_2xx, lat_503, lat_503T, lat_other = {}, {}, {}, {} -- (BENCH_TRACK) µs of each answer
slice_sent, slice_2xx, slice_503, slice_other = {}, {}, {}, {} -- (BENCH_TRACK) second -> count
missed = 0             -- (BENCH_RATE)

local pending = {}     -- sequence number -> start (µs)
local seq = 0

local function bump(t, k)
  t[k] = (t[k] or 0) + 1
end

local function class_of(status, body)
  if status >= 200 and status < 300 then return "2xx" end
  if status == 503 then
    if body ~= nil and #body > 0 then return "503T" end
    return "503"
  end
  return "other"
end

-- --- wrk's hooks -----------------------------------------------------------

local threads = {}
local next_tid = 1

local function setup(thread)
  thread:set("tid", next_tid) -- a global of the thread's state, read by init
  next_tid = next_tid + 1
  table.insert(threads, thread)
end

local choose -- set by Use: returns the next request

local function request()
  local req = choose()
  if not track then return req end
  seq = seq + 1
  pending[seq] = mono_us()
  bump(slice_sent, wall_s())
  -- The trace id carries the thread and the sequence number; any valid
  -- parent span id will do.
  local tp = string.format("00-%016x%016x-00f067aa0ba902b7-01", tid, seq)
  -- wrk.format's result ends with the blank line: put the header before it.
  return (req:gsub("\r\n", "\r\ntraceparent: " .. tp .. "\r\n", 1))
end

local function response(status, headers, body)
  local key = tostring(status)
  local cls = class_of(status, body)
  if cls == "503T" then key = "503T" end
  statuses[key] = (statuses[key] or 0) + 1
  if status == 200 and (body == nil or body:sub(1, 15) ~= '{"success":true') then
    envelope_failures = envelope_failures + 1
  end
  if not track then return end
  local sec = wall_s()
  if cls == "2xx" then bump(slice_2xx, sec) elseif cls == "503" then bump(slice_503, sec) else bump(slice_other, sec) end
  local tp = headers["traceparent"] or headers["Traceparent"]
  if tp == nil then return end
  local n = tonumber(tp:sub(20, 35), 16)
  local start = n and pending[n]
  if not start then return end
  pending[n] = nil
  local l = _G["lat_" .. cls]
  l[#l + 1] = mono_us() - start
end

local next_slot = nil
local interval_us = nil

local function delay()
  local now = mono_us()
  if next_slot == nil then
    -- Threads start their schedules apart within one interval.
    next_slot = now + interval_us * (tid - 1) / nthreads
  end
  if next_slot < now - 1e6 then
    missed = missed + math.floor((now - next_slot) / interval_us)
    next_slot = now
  end
  next_slot = next_slot + interval_us
  local ms = (next_slot - now) / 1000
  if ms < 0 then ms = 0 end
  return math.floor(ms)
end

local function percentile(sorted, p)
  if #sorted == 0 then return 0 end
  local i = math.ceil(#sorted * p)
  if i < 1 then i = 1 end
  return sorted[i]
end

local function done(summary, latency, requests)
  local st, env, mi, ls, sl = {}, 0, 0, {}, {}
  local slice_names = { "slice_sent", "slice_2xx", "slice_503", "slice_other" }
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses") or {}) do st[k] = (st[k] or 0) + v end
    env = env + (t:get("envelope_failures") or 0)
    mi = mi + (t:get("missed") or 0)
    for _, cls in ipairs(classes) do
      local all = ls[cls] or {}
      for _, v in ipairs(t:get("lat_" .. cls) or {}) do all[#all + 1] = v end
      ls[cls] = all
    end
    for i, name in ipairs(slice_names) do
      for sec, n in pairs(t:get(name) or {}) do
        local s = sl[sec] or { 0, 0, 0, 0 }
        s[i] = s[i] + n
        sl[sec] = s
      end
    end
  end
  for k, v in pairs(st) do io.write(string.format("BENCH status %s %d\n", k, v)) end
  io.write(string.format("BENCH envelope_failures %d\n", env))
  if rate then io.write(string.format("BENCH missed %d\n", mi)) end
  for _, cls in ipairs(classes) do
    local all = ls[cls]
    if #all > 0 then
      table.sort(all)
      io.write(string.format("BENCH lat %s %d %.3f %.3f %.3f\n", cls, #all,
        percentile(all, 0.50) / 1000, percentile(all, 0.99) / 1000, all[#all] / 1000))
    end
  end
  local secs = {}
  for sec in pairs(sl) do secs[#secs + 1] = sec end
  table.sort(secs)
  for _, sec in ipairs(secs) do
    local s = sl[sec]
    io.write(string.format("BENCH slice %d %d %d %d %d\n", sec, s[1], s[2], s[3], s[4]))
  end
end

-- Installs wrk's hooks for a blend: WEIGHTS maps route names to weights
-- (one route with weight 1 for a single-route script).
function M.Use(weights)
  local names, total = {}, 0
  for name, w in pairs(weights) do
    assert(M.routes[name], "unknown route " .. name)
    names[#names + 1] = name
    total = total + w
  end
  table.sort(names) -- the same order in every thread
  local cumulative, acc = {}, 0
  for i, name in ipairs(names) do
    acc = acc + weights[name]
    cumulative[i] = acc
  end
  if #names == 1 then
    choose = M.routes[names[1]]
  else
    choose = function()
      local r = math.random() * total
      for i, c in ipairs(cumulative) do
        if r < c then return M.routes[names[i]]() end
      end
      return M.routes[names[#names]]()
    end
  end
  _G.setup = setup
  _G.init = function(args)
    tid = rawget(_G, "tid") or 1
    math.randomseed(tid * 7919 + os.time())
  end
  _G.request = request
  _G.response = response
  _G.done = done
  if rate then
    interval_us = 1e6 * nthreads / rate
    _G.delay = delay
  end
end

return M
