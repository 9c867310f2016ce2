-- bench/system.sh: POST /add-actions, each with an id no other request uses.
-- Requests and counting are in common.lua (its head lists the environment).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua").Use({ add = 1 })
