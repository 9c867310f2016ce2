-- bench/system.sh: POST /get-actions-by-conditions: one seeded address and two of the four actions.
-- Requests and counting are in common.lua (its head lists the environment).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua").Use({ conditions = 1 })
