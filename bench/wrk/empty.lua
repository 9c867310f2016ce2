-- bench/system.sh: GET /from/me, the endpoint with no work of its own.
-- Requests and counting are in common.lua (its head lists the environment).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua").Use({ empty = 1 })
