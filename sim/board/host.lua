-- The simulated board's query script ("/data/domuso/host.lua"): one step of
-- a key scan. ARGV: the database, the cursor, the key pattern. Answers
-- {next cursor ("0" when the scan is complete), JSON array of the values of
-- the keys found in this step}. Values that are not JSON texts, and keys that
-- do not hold a text, are left out.
local db, cursor, pattern = ARGV[1], ARGV[2], ARGV[3]
redis.call('SELECT', db)
local step = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 100)
local values = {}
for _, key in ipairs(step[2]) do
  local value = redis.pcall('GET', key)
  if type(value) == 'string' and pcall(cjson.decode, value) then values[#values + 1] = value end
end
return {step[1], '[' .. table.concat(values, ',') .. ']'}
