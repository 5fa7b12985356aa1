// The server's life cycle, documents and pulled diagnostics, driven by a real protocol client.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { ResponseError } from 'vscode-languageserver-protocol/node.js';

import { fileUri, range, scratchDir, startServer, writeTree } from './harness.mjs';

const GREETING = { type: 3, message: 'ormel language server initialized!' };

const CAPABILITIES = {
  textDocumentSync: 1,
  hoverProvider: true,
  completionProvider: { resolveProvider: false, triggerCharacters: ['.', '"'] },
  signatureHelpProvider: { triggerCharacters: ['(', '[', ',', ';'] },
  definitionProvider: true,
  referencesProvider: true,
  documentHighlightProvider: true,
  documentSymbolProvider: true,
  workspaceSymbolProvider: true,
  documentFormattingProvider: true,
  renameProvider: true,
  documentLinkProvider: { resolveProvider: false },
  workspace: { workspaceFolders: { supported: true, changeNotifications: true } },
  callHierarchyProvider: true,
  semanticTokensProvider: {
    legend: { tokenTypes: ['parameter', 'function', 'number'], tokenModifiers: [] },
    full: true,
  },
  diagnosticProvider: { interFileDependencies: false, workspaceDiagnostics: false },
};

const UNUSED_B = { range: range(0, 15, 0, 16), severity: 2, message: 'Unused variable' };

test('initialize without a root: greeting, capabilities, no scan', async (t) => {
  const server = startServer(t);
  const result = await server.initialize(null);
  assert.deepEqual(Object.keys(result), ['capabilities']);
  // Member by member, in the announced order.
  assert.deepEqual(Object.keys(result.capabilities), Object.keys(CAPABILITIES));
  for (const [key, value] of Object.entries(CAPABILITIES)) {
    assert.deepEqual(result.capabilities[key], value, key);
  }
  assert.deepEqual(server.messages, [GREETING]);
  server.notify('initialized', {});
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
  assert.deepEqual(server.records(), [
    'INFO starting ormel language server',
    'INFO shutting down ormel language server',
  ]);
});

test('initialize with a root scans it literally and never loops through links', async (t) => {
  // Wildcard characters in the root's name must match only themselves.
  const root = path.join(scratchDir(t), 'work [a]*');
  const other = path.join(path.dirname(root), 'work a');
  writeTree(root, {
    'b.bri': 'f: {[a; b] a}\n',
    'a.orm': 'x: (1 + \n',
    'sub/c.orm': 'y: 2\n',
    '.orm': 'ignored\n',
    'notes.txt': 'not source\n',
  });
  writeTree(other, { 'stray.orm': 'z: 3\n' });
  fs.symlinkSync('..', path.join(root, 'sub', 'up'));
  fs.symlinkSync(root, path.join(root, 'self'));
  const server = startServer(t);
  const result = await server.initialize(fileUri(root));
  assert.deepEqual(result.capabilities, CAPABILITIES);
  assert.deepEqual(server.messages, [GREETING]);
  assert.deepEqual(server.records(), [
    'INFO starting ormel language server',
    `INFO analyzing project path: ${root}`,
    `INFO analyzing file: ${root}/a.orm`,
    `INFO analyzing file: ${root}/sub/c.orm`,
    `INFO analyzing file: ${root}/b.bri`,
  ]);
  assert.deepEqual(await server.diagnostics(fileUri(path.join(root, 'a.orm'))), {
    kind: 'full',
    items: [{ range: range(1, 0, 1, 0), message: 'found end of input expected operand' }],
  });
  assert.deepEqual(await server.diagnostics(fileUri(path.join(root, 'b.bri'))), {
    kind: 'full',
    items: [{ range: range(0, 8, 0, 9), severity: 2, message: 'Unused variable' }],
  });
  assert.deepEqual(await server.diagnostics(fileUri(path.join(other, 'stray.orm'))), {
    kind: 'full',
    items: [],
  });
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

test('documents are analysed from the text the editor sends, in both syntaxes', async (t) => {
  const dir = scratchDir(t);
  // The disk holds other (broken) contents than the editor's buffer.
  writeTree(dir, { 'a.orm': 'x: (1 + \n', 'c.bri': 'x: f[1;\n' });
  const a = fileUri(path.join(dir, 'a.orm'));
  const c = fileUri(path.join(dir, 'c.bri'));
  const server = startServer(t);
  await server.initialize(null);
  server.notify('initialized', {});

  server.open(a, 'orm', 'f: function(a, b) { a }\n');
  assert.deepEqual(await server.diagnostics(a), { kind: 'full', items: [UNUSED_B] });
  // Another spelling of the same URI names the same document.
  assert.deepEqual(await server.diagnostics(a.replace('file://', 'file://localhost')), {
    kind: 'full',
    items: [UNUSED_B],
  });
  // Only the last of several changes counts, and the kind comes from the URI.
  server.change(a, ['f: function(a) { a }\n', 'x: (1 + \n']);
  assert.deepEqual((await server.diagnostics(a)).items, [
    { range: range(1, 0, 1, 0), message: 'found end of input expected operand' },
  ]);
  // An emptied buffer is analysed as empty, not reread from the disk.
  server.change(a, ['']);
  assert.deepEqual(await server.diagnostics(a), { kind: 'full', items: [] });

  server.open(c, 'bri', 'f: {[a; b] a}\n');
  assert.deepEqual((await server.diagnostics(c)).items, [
    { range: range(0, 8, 0, 9), severity: 2, message: 'Unused variable' },
  ]);
  server.change(c, ['x: f[1;\n']);
  assert.deepEqual((await server.diagnostics(c)).items, [
    {
      range: range(1, 0, 1, 0),
      message: "found end of input expected inline_expr, 'Punc']'', or 'Punc';''",
    },
  ]);

  // A character of the Basic Multilingual Plane is one UTF-16 unit, as it is one scalar value.
  const unsaved = fileUri(path.join(dir, 'not on disk.orm'));
  server.open(unsaved, 'orm', 'x: "\u20ac\u20ac" \u00a7 1\nf: function(x) { return x; 1 }\n');
  assert.deepEqual((await server.diagnostics(unsaved)).items, [
    { range: range(0, 8, 0, 9), message: 'Unrecognized token' },
    { range: range(1, 27, 1, 28), severity: 2, message: 'Unreachable code' },
  ]);
  server.change(unsaved, ['x: 1\n']);
  assert.deepEqual((await server.diagnostics(unsaved)).items, []);

  // Another language stays unanalysed until a change, which reads it as brisel.
  const text = fileUri(path.join(dir, 'notes.txt'));
  server.open(text, 'plaintext', 'x: f[1;\n');
  assert.deepEqual(await server.diagnostics(text), { kind: 'full', items: [] });
  server.change(text, ['f: {[a; b] a}\n']);
  assert.deepEqual((await server.diagnostics(text)).items, [
    { range: range(0, 8, 0, 9), severity: 2, message: 'Unused variable' },
  ]);
  // The extension is compared exactly: ".ORM" is not ormel.
  const capitals = fileUri(path.join(dir, 'LOUD.ORM'));
  server.change(capitals, ['f: {[a; b] a}\n']);
  assert.deepEqual((await server.diagnostics(capitals)).items, [
    { range: range(0, 8, 0, 9), severity: 2, message: 'Unused variable' },
  ]);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

test('a dotted name assigned in a function is a global, never an unused variable', async (t) => {
  const uri = fileUri(path.join(scratchDir(t), 'a.orm'));
  const server = startServer(t);
  await server.initialize(null);
  server.notify('initialized', {});
  server.open(uri, 'orm', 'f: function(a) { .g.x: a }\ng: function(b) { y: b }\n');
  assert.deepEqual((await server.diagnostics(uri)).items, [
    { range: range(1, 17, 1, 18), severity: 2, message: 'Unused variable' },
  ]);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

test('a project with tarn.json analyses its installed dependencies', async (t) => {
  const dir = scratchDir(t);
  const project = path.join(dir, 'project');
  const library = path.join(dir, 'library');
  writeTree(project, {
    'tarn.json': JSON.stringify({
      name: 'app',
      dependencies: { util: '1.0.0', absent: 2, gone: '3.0.0', '../escape': '1.0.0', odd: '../../x' },
    }),
    'main.orm': 'x: 1\n',
  });
  writeTree(library, {
    'util/1.0.0/src/lib.orm': 'g: function(p, q) { p }\n',
    'util/1.0.0/src/more/two.bri': 'x: f[1;\n',
    'util/1.0.0/src/.bri': 'skipped\n',
    'x/src/outside.orm': 'outside: 1\n',
  });
  const server = startServer(t, { env: { TARNPATH: library } });
  await server.initialize(fileUri(project));
  const src = path.join(library, 'util/1.0.0/src');
  assert.deepEqual(server.records(), [
    'INFO starting ormel language server',
    `INFO analyzing project path: ${project}`,
    `INFO analyzing file: ${project}/main.orm`,
    'INFO found tarn.json, analyzing dependencies',
    'WARN skipping dependency outside the library: ../escape@1.0.0',
    `INFO dependency src not found: ${library}/absent/src`,
    `INFO dependency src not found: ${library}/gone/3.0.0/src`,
    'WARN skipping dependency outside the library: odd@../../x',
    'INFO analyzing dependency: util@1.0.0',
    `INFO analyzing dep file: ${src}/lib.orm`,
    `INFO analyzing dep file: ${src}/more/two.bri`,
  ]);
  assert.deepEqual((await server.diagnostics(fileUri(path.join(src, 'lib.orm')))).items, [
    { range: range(0, 15, 0, 16), severity: 2, message: 'Unused variable' },
  ]);
  assert.deepEqual((await server.diagnostics(fileUri(path.join(src, 'more/two.bri')))).items, [
    {
      range: range(1, 0, 1, 0),
      message: "found end of input expected inline_expr, 'Punc']'', or 'Punc';''",
    },
  ]);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

test('protocol errors: before initialize, unknown methods, after shutdown', async (t) => {
  const server = startServer(t);
  await assert.rejects(server.diagnostics('file:///x.orm'), (error) => {
    assert.ok(error instanceof ResponseError);
    assert.equal(error.code, -32002);
    return true;
  });
  await server.initialize(null);
  await assert.rejects(
    server.request('textDocument/codeAction', {
      textDocument: { uri: 'file:///x.orm' },
      range: range(0, 0, 0, 0),
      context: { diagnostics: [] },
    }),
    (error) => error.code === -32601 && error.message === 'Method not found',
  );
  // Notifications without a handler are ignored.
  server.notify('textDocument/didClose', { textDocument: { uri: 'file:///x.orm' } });
  server.notify('workspace/didChangeWorkspaceFolders', { event: { added: [], removed: [] } });
  assert.deepEqual(await server.diagnostics('file:///x.orm'), { kind: 'full', items: [] });
  await server.request('shutdown');
  await assert.rejects(server.diagnostics('file:///x.orm'), (error) => error.code === -32600);
  server.notify('exit');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
});

test('exit without shutdown ends the server with status 1', async (t) => {
  const server = startServer(t);
  await server.initialize(null);
  server.notify('exit');
  assert.deepEqual(await server.exited, { code: 1, signal: null });
});

test('end of input without shutdown: pending replies are written, status 0', async (t) => {
  const server = startServer(t);
  await server.initialize(null);
  server.open('file:///tmp/none.orm', 'orm', 'f: function(a, b) { a }\n');
  const pending = server.diagnostics('file:///tmp/none.orm');
  // Let the client write the request before closing the stream behind it.
  await new Promise((resolve) => setImmediate(resolve));
  server.child.stdin.end();
  assert.deepEqual(await pending, { kind: 'full', items: [UNUSED_B] });
  assert.deepEqual(await server.exited, { code: 0, signal: null });
});

test('the library root is taken as given, even when empty or relative', async (t) => {
  const cases = [
    // An empty root is the current folder itself.
    { tarnpath: '', files: { 'x/1.0.0/src/dep.orm': 'g: function(p, q) { p }\n' } },
    { tarnpath: 'rel', files: {} },
  ];
  for (const c of cases) {
    const dir = scratchDir(t);
    const project = path.join(dir, 'project');
    const cwd = path.join(dir, 'cwd');
    writeTree(project, { 'tarn.json': JSON.stringify({ name: 'app', dependencies: { x: '1.0.0' } }) });
    fs.mkdirSync(cwd);
    writeTree(cwd, c.files);
    const server = startServer(t, { cwd, env: { TARNPATH: c.tarnpath } });
    const result = await server.initialize(fileUri(project));
    assert.deepEqual(result.capabilities, CAPABILITIES);
    const src = c.tarnpath === '' ? 'x/1.0.0/src' : `${c.tarnpath}/x/1.0.0/src`;
    const found = c.tarnpath === '';
    assert.deepEqual(server.records(), [
      'INFO starting ormel language server',
      `INFO analyzing project path: ${project}`,
      'INFO found tarn.json, analyzing dependencies',
      ...(found
        ? ['INFO analyzing dependency: x@1.0.0', `INFO analyzing dep file: ${src}/dep.orm`]
        : [`INFO dependency src not found: ${src}`]),
    ]);
    // The session goes on, and a dependency file is known under its absolute URI.
    const dependency = await server.diagnostics(fileUri(path.join(cwd, src, 'dep.orm')));
    assert.deepEqual(dependency.items, found ? [UNUSED_B] : [], JSON.stringify(c));
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
  }
});

test('the scans skip links to files outside the folder they scan', async (t) => {
  const dir = scratchDir(t);
  const root = path.join(dir, 'project');
  const library = path.join(dir, 'library');
  const src = path.join(library, 'util/1.0.0/src');
  writeTree(dir, { 'outside/secret.orm': 'secretName: 1\n' });
  writeTree(root, {
    'tarn.json': JSON.stringify({ name: 'app', dependencies: { util: '1.0.0' } }),
    'in.orm': 'insideName: 1\n',
  });
  writeTree(src, { 'lib.orm': 'libName: 1\n' });
  const secret = path.join(dir, 'outside/secret.orm');
  fs.symlinkSync(secret, path.join(root, 'link.orm'));
  fs.symlinkSync('in.orm', path.join(root, 'inner.orm'));
  fs.symlinkSync(path.relative(src, secret), path.join(src, 'away.orm'));
  const server = startServer(t, { env: { TARNPATH: library } });
  await server.initialize(fileUri(root));
  assert.deepEqual(server.records(), [
    'INFO starting ormel language server',
    `INFO analyzing project path: ${root}`,
    `INFO analyzing file: ${root}/in.orm`,
    `INFO analyzing file: ${root}/inner.orm`,
    `WARN skipping link to a file outside ${root}: ${root}/link.orm`,
    'INFO found tarn.json, analyzing dependencies',
    'INFO analyzing dependency: util@1.0.0',
    `WARN skipping link to a file outside ${src}: ${src}/away.orm`,
    `INFO analyzing dep file: ${src}/lib.orm`,
  ]);
  const names = (await server.request('workspace/symbol', { query: 'Name' })).map((s) => s.name).sort();
  assert.deepEqual(names, ['insideName', 'insideName', 'libName']);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});
