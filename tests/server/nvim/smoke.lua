-- Neovim's own protocol client attached to `tarn server` on an .orm buffer: hover, then
-- formatting applied to the buffer. Run headless; exits 0 when every check holds.
--   TARN_BIN=... nvim --headless --clean -u NONE -c 'luafile smoke.lua'

local function fail(message)
  io.stderr:write('FAIL: ' .. message .. '\n')
  vim.cmd('cquit 1')
end

local function check_equal(what, got, want)
  if not vim.deep_equal(got, want) then
    fail(what .. ': got ' .. vim.inspect(got) .. ', want ' .. vim.inspect(want))
  end
end

local function run()
  local tarn = os.getenv('TARN_BIN')
  if not tarn or tarn == '' then return fail('TARN_BIN must name the tarn executable') end

  local dir = vim.fn.tempname()
  vim.fn.mkdir(dir, 'p')
  local file = dir .. '/demo.orm'
  vim.fn.writefile({ 'total: function(a,b){a+b}', 'x:total(1,2) // sum' }, file)

  vim.cmd('edit ' .. vim.fn.fnameescape(file))
  local buffer = vim.api.nvim_get_current_buf()
  -- What `tarn vim` installs: *.orm files get the file type orm, the language the server expects.
  vim.bo[buffer].filetype = 'orm'

  local client_id = vim.lsp.start_client({
    name = 'tarn',
    cmd = { tarn, 'server' },
    root_dir = dir,
    cmd_env = { TARNPATH = dir .. '/library', NO_COLOR = '1' },
  })
  if not client_id then return fail('the client did not start') end
  vim.lsp.buf_attach_client(buffer, client_id)
  local ready = vim.wait(10000, function()
    local client = vim.lsp.get_client_by_id(client_id)
    return client ~= nil and client.initialized
  end, 20)
  if not ready then return fail('the server did not initialize') end

  -- Hover over `total` in its call on line 2.
  local replies = vim.lsp.buf_request_sync(buffer, 'textDocument/hover', {
    textDocument = vim.lsp.util.make_text_document_params(buffer),
    position = { line = 1, character = 4 },
  }, 10000)
  local reply = replies and replies[client_id]
  if not reply or reply.err then return fail('hover failed: ' .. vim.inspect(replies)) end
  check_equal('hover', reply.result, { contents = 'total(a, b)' })

  vim.lsp.buf.formatting_sync(nil, 10000)
  check_equal('formatted buffer', vim.api.nvim_buf_get_lines(buffer, 0, -1, false), {
    'total: function(a, b) {',
    '  a + b',
    '};',
    'x: total(1, 2); // sum',
  })

  -- The edit reached the server as a change: hovering the moved call finds it again.
  replies = vim.lsp.buf_request_sync(buffer, 'textDocument/hover', {
    textDocument = vim.lsp.util.make_text_document_params(buffer),
    position = { line = 3, character = 5 },
  }, 10000)
  reply = replies and replies[client_id]
  check_equal('hover after formatting', reply and reply.result, { contents = 'total(a, b)' })

  vim.lsp.stop_client(client_id)
  vim.fn.delete(dir, 'rf')
  io.stdout:write('nvim smoke test passed\n')
  vim.cmd('qall!')
end

local ok, err = pcall(run)
if not ok then fail(tostring(err)) end
