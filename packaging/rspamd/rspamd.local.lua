-- Installed by orvane as /etc/rspamd/rspamd.local.lua.
--
-- Stock Rspamd loads only rspamd.local.lua and local.d/rspamd.lua from its
-- local configuration folder. This file makes it also load every *.lua file
-- of lua.local.d next to it (orvane writes its content and scoped sender
-- filter rules there), in sorted name order. A file that fails to load or run is logged and
-- skipped, so one broken file never stops Rspamd or the other files.

local rspamd_logger = require 'rspamd_logger'
local rspamd_util = require 'rspamd_util'

local dir = rspamd_paths['LOCAL_CONFDIR'] .. '/lua.local.d'
local files = rspamd_util.glob(dir .. '/*.lua') or {}
table.sort(files)

for _, path in ipairs(files) do
  local chunk, err = loadfile(path)
  if not chunk then
    rspamd_logger.errx(rspamd_config, 'cannot load %s: %s', path, err)
  else
    local ok, res = pcall(chunk)
    if not ok then
      rspamd_logger.errx(rspamd_config, 'error running %s: %s', path, res)
    end
  end
end
