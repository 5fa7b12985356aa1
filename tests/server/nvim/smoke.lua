-- Neovim's own protocol client attached to `tarn server` as the README sets it up, on .orm
-- buffers: hover, formatting applied to the buffer, the diagnostics the server pushes, a rename
-- on a line holding a character outside the Basic Multilingual Plane, and completion through
-- the omnifunc (<C-x><C-o>), of a dotted name too. Run headless; exits 0 when every check holds.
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

  -- The README's set-up, with this run's executable and folders.
  local client_id
  vim.api.nvim_create_autocmd('FileType', {
    pattern = { 'orm', 'bri' },
    callback = function(args)
      client_id = client_id or vim.lsp.start_client({
        name = 'tarn',
        cmd = { tarn, 'server' },
        root_dir = dir,
        cmd_env = { TARNPATH = dir .. '/library', NO_COLOR = '1' },
      })
      vim.lsp.buf_attach_client(args.buf, client_id)
      vim.bo[args.buf].omnifunc = 'v:lua.vim.lsp.omnifunc'
      vim.opt_local.iskeyword:append('.')
    end,
  })
  -- Opens `lines` as the file `name` in an .orm buffer.
  local function open(name, lines)
    local file = dir .. '/' .. name
    vim.fn.writefile(lines, file)
    vim.cmd('edit ' .. vim.fn.fnameescape(file))
    -- What `tarn vim` installs: *.orm files get the file type orm, the language the server expects.
    vim.bo.filetype = 'orm'
    return vim.api.nvim_get_current_buf()
  end

  local buffer = open('demo.orm', { 'total: function(a,b){a+b}', 'x:total(1,2) // sum' })
  if not client_id then return fail('the client did not start') end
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

  -- "𝔸" takes four bytes and two UTF-16 units; the bad "§" after it is at byte 10.
  local broken = open('broken.orm', { 'x: "\u{1D538}" \u{A7} 1' })
  local shown = vim.wait(10000, function() return #vim.diagnostic.get(broken) > 0 end, 20)
  if not shown then return fail('no diagnostics shown for a file with an error') end
  local diagnostic = vim.diagnostic.get(broken)[1]
  check_equal('diagnostic', { diagnostic.lnum, diagnostic.col, diagnostic.message },
    { 0, 10, 'Unrecognized token' })

  local renamed = open('rename.orm', { 'total: 1;', 'u: "\u{1D538}"; s: total + g(total);' })
  -- On the second total of line 2 (a byte column).
  vim.api.nvim_win_set_cursor(0, { 2, 24 })
  vim.lsp.buf.rename('grand')
  local want = { 'grand: 1;', 'u: "\u{1D538}"; s: grand + g(grand);' }
  vim.wait(10000, function()
    return vim.deep_equal(vim.api.nvim_buf_get_lines(renamed, 0, -1, false), want)
  end, 20)
  check_equal('renamed buffer', vim.api.nvim_buf_get_lines(renamed, 0, -1, false), want)

  -- Types <C-x><C-o> after the character at (row, col), reads the menu the server's answer
  -- fills, and takes its first item (<C-y>). Insert mode lasts until a timer has seen the menu.
  local function complete_after(row, col)
    local function keys(text) return vim.api.nvim_replace_termcodes(text, true, false, true) end
    vim.api.nvim_win_set_cursor(0, { row, col })
    local words
    local deadline = vim.loop.now() + 10000
    vim.fn.timer_start(20, function(timer)
      local items = vim.fn.complete_info({ 'items' }).items
      if #items == 0 and vim.loop.now() < deadline then return end
      vim.fn.timer_stop(timer)
      words = vim.tbl_map(function(item) return item.word end, items)
      vim.api.nvim_feedkeys(keys('<C-y><Esc>'), 'n', false)
    end, { ['repeat'] = -1 })
    vim.api.nvim_feedkeys(keys('a<C-x><C-o>'), 'x!', false)
    return words
  end
  local completed = open('complete.orm', { 'total: 1;', 'y: to', 'z: .os.ge' })
  local words = complete_after(2, 4)
  if not vim.tbl_contains(words, 'total') then
    return fail('completion of "to" lacks total: ' .. vim.inspect(words))
  end
  check_equal('dotted completion', complete_after(3, 8), { '.os.getenv' })
  check_equal('completed buffer', vim.api.nvim_buf_get_lines(completed, 2, 3, false),
    { 'z: .os.getenv' })

  vim.lsp.stop_client(client_id)
  vim.fn.delete(dir, 'rf')
  io.stdout:write('nvim smoke test passed\n')
  vim.cmd('qall!')
end

local ok, err = pcall(run)
if not ok then fail(tostring(err)) end
