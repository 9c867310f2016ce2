-- bench/system.sh: GET /get-actions-by-ip for one of the seeded addresses (the action service's indexed query).
-- Requests and counting are in common.lua (its head lists the environment).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua").Use({ ["by-ip"] = 1 })
