-- bench/system.sh: GET /get-actions filtered by one seeded address (the API's own statement: a table scan).
-- Requests and counting are in common.lua (its head lists the environment).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua").Use({ listing = 1 })
