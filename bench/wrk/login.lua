-- POST /login in the benchmark's mix, the same mix that bench/mix.hpp draws for the store
-- limit: a random account, a random client address in X-Forwarded-For, and mostly the right
-- password, sometimes a wrong one, sometimes a login name that names no account.
-- BENCH_ATTACK_IP, when set, is the address of every request: an attack from one client.

local accounts = tonumber(os.getenv("BENCH_ACCOUNTS") or "10000")
local addresses = tonumber(os.getenv("BENCH_ADDRESSES") or "20000")
local okShare = tonumber(os.getenv("BENCH_OK_SHARE") or "0.80")
local wrongShare = tonumber(os.getenv("BENCH_WRONG_SHARE") or "0.15")
local attackIp = os.getenv("BENCH_ATTACK_IP")
if attackIp == "" then
   attackIp = nil
end

local threads = 0
function setup(thread)
   thread:set("thread_number", threads)
   threads = threads + 1
end

function init(args)
   math.randomseed(os.time() * 1000 + (thread_number or 0))
end

local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }

function request()
   local u = math.random(1, accounts)
   local a = math.random(0, addresses - 1)
   local r = math.random()
   local login = "user" .. u
   local password = "pass" .. u
   if r >= okShare then
      if r < okShare + wrongShare then
         password = "wrong"
      else
         login = "nouser" .. u
      end
   end
   headers["X-Forwarded-For"] = attackIp or string.format("198.%d.%d.%d",
      18 + math.floor(a / 65536) % 2, math.floor(a / 256) % 256, a % 256)
   return wrk.format("POST", "/login", headers, "login=" .. login .. "&password=" .. password)
end
