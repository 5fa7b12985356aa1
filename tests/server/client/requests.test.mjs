// The query requests on a small project in both syntaxes, with a dependency installed in the
// library root, driven by a real protocol client.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { fileUri, range, scratchDir, startServer, writeTree } from './harness.mjs';

const MAIN = [
  'helper: function(a) { a * 2 }',
  'total: function(xs, w) { helper(xs) + wmean(w, xs) + .util.pad("a", ) }',
  'run: function() { total(1 2 3, 4) }',
  'r: total()',
  'm: import("lib")',
  'u: import("util/strings")',
  '',
].join('\n');

const LIB = [
  'scale: {[v; k] v * k};',
  '.lib.tag: `x;',
  '.util.pad["b"; ];',
  'scale[1; 2];',
  'twice: {[v] scale[v; 2]}',
  '',
].join('\n');

const STRINGS = '.util.pad: function(s, n) { s }\n';

// A project with src/main.orm, src/lib.bri and the dependency util 1.0.0, scanned at initialize.
async function startProject(t) {
  const dir = scratchDir(t);
  const root = path.join(dir, 'project');
  const library = path.join(dir, 'library');
  writeTree(root, {
    'tarn.json': JSON.stringify({ name: 'demo', dependencies: { util: '1.0.0' } }),
    'src/main.orm': MAIN,
    'src/lib.bri': LIB,
  });
  writeTree(library, { 'util/1.0.0/src/strings.orm': STRINGS });
  const server = startServer(t, { env: { TARNPATH: library } });
  await server.initialize(fileUri(root));
  return {
    server,
    main: fileUri(path.join(root, 'src/main.orm')),
    lib: fileUri(path.join(root, 'src/lib.bri')),
    strings: fileUri(path.join(library, 'util/1.0.0/src/strings.orm')),
    library,
  };
}

const at = (uri, line, character) => ({ textDocument: { uri }, position: { line, character } });
const byUri = (a, b) => (a.uri < b.uri ? -1 : a.uri > b.uri ? 1 : 0);
const byLabel = (a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

test('hover shows the signatures of user functions and built-ins', async (t) => {
  const { server, main, lib } = await startProject(t);
  const hover = (uri, line, character) => server.request('textDocument/hover', at(uri, line, character));
  assert.deepEqual(await hover(main, 1, 25), { contents: 'helper(a)' });
  assert.deepEqual(await hover(main, 1, 40), { contents: 'wmean(weights, series)' });
  assert.deepEqual(await hover(lib, 3, 2), { contents: 'scale[v; k]' });
  // A dependency's function, seen from a brisel document.
  assert.deepEqual(await hover(lib, 2, 4), { contents: '.util.pad(s, n)' });
  assert.deepEqual(await hover(main, 3, 0), { contents: '' });
  assert.equal(await hover(main, 0, 7), null);
});

test('signature help names the active parameter', async (t) => {
  const { server, main, lib } = await startProject(t);
  const help = (uri, line, character) =>
    server.request('textDocument/signatureHelp', at(uri, line, character));
  const pad = { label: '.util.pad(s, n)', parameters: [{ label: 's' }, { label: 'n' }] };
  // The omitted second argument of .util.pad("a", ).
  assert.deepEqual(await help(main, 1, 68), { signatures: [pad], activeParameter: 1 });
  assert.deepEqual(await help(lib, 2, 15), { signatures: [pad], activeParameter: 1 });
  // total(): the argument list of a call without arguments.
  assert.deepEqual(await help(main, 3, 9), {
    signatures: [{ label: 'total(xs, w)', parameters: [{ label: 'xs' }, { label: 'w' }] }],
    activeParameter: 0,
  });
  assert.equal(await help(main, 2, 30), null);
});

test('definitions and references across documents and a dependency', async (t) => {
  const { server, main, lib, strings } = await startProject(t);
  const padDefinition = [{ uri: strings, range: range(0, 0, 0, 9) }];
  assert.deepEqual(await server.request('textDocument/definition', at(main, 1, 55)), padDefinition);
  assert.deepEqual(await server.request('textDocument/definition', at(lib, 2, 3)), padDefinition);
  assert.deepEqual(await server.request('textDocument/definition', at(main, 1, 32)), [
    { uri: main, range: range(1, 16, 1, 18) },
  ]);
  // helper is defined at top level, so it is not found from inside total.
  assert.equal(await server.request('textDocument/definition', at(main, 1, 26)), null);
  assert.deepEqual(await server.request('textDocument/definition', at(lib, 3, 1)), [
    { uri: lib, range: range(0, 0, 0, 5) },
  ]);

  const references = await server.request('textDocument/references', {
    ...at(main, 1, 55),
    context: { includeDeclaration: true },
  });
  assert.deepEqual(references.sort(byUri), [
    { uri: lib, range: range(2, 0, 2, 9) },
    { uri: main, range: range(1, 53, 1, 62) },
    { uri: strings, range: range(0, 0, 0, 9) },
  ].sort(byUri));
  assert.deepEqual(
    await server.request('textDocument/references', { ...at(lib, 0, 15), context: { includeDeclaration: false } }),
    [{ uri: lib, range: range(0, 9, 0, 10) }, { uri: lib, range: range(0, 15, 0, 16) }],
  );
  assert.equal(
    await server.request('textDocument/references', { ...at(main, 0, 7), context: { includeDeclaration: true } }),
    null,
  );
});

test('highlights, rename edits and symbols', async (t) => {
  const { server, main, lib, strings } = await startProject(t);
  assert.deepEqual(await server.request('textDocument/documentHighlight', at(main, 1, 33)), [
    { range: range(1, 16, 1, 18) },
    { range: range(1, 32, 1, 34) },
    { range: range(1, 47, 1, 49) },
  ]);
  assert.deepEqual(await server.request('textDocument/documentHighlight', at(lib, 0, 19)), [
    { range: range(0, 12, 0, 13) },
    { range: range(0, 19, 0, 20) },
  ]);

  assert.deepEqual(await server.request('textDocument/rename', { ...at(main, 1, 47), newName: 'items' }), {
    changes: {
      [main]: [
        { range: range(1, 16, 1, 18), newText: 'items' },
        { range: range(1, 32, 1, 34), newText: 'items' },
        { range: range(1, 47, 1, 49), newText: 'items' },
      ],
    },
  });
  assert.deepEqual(await server.request('textDocument/rename', { ...at(lib, 3, 0), newName: 'grow' }), {
    changes: {
      [lib]: [
        { range: range(0, 0, 0, 5), newText: 'grow' },
        { range: range(3, 0, 3, 5), newText: 'grow' },
      ],
    },
  });

  const symbols = await server.request('textDocument/documentSymbol', { textDocument: { uri: lib } });
  assert.deepEqual(symbols.sort(byName), [
    { name: '.lib.tag', kind: 13, location: { uri: lib, range: range(1, 0, 1, 8) } },
    { name: 'k', kind: 13, location: { uri: lib, range: range(0, 12, 0, 13) }, containerName: 'scale' },
    { name: 'scale', kind: 12, location: { uri: lib, range: range(0, 0, 0, 5) } },
    { name: 'twice', kind: 12, location: { uri: lib, range: range(4, 0, 4, 5) } },
    // One definition per name: twice's parameter replaced scale's.
    { name: 'v', kind: 13, location: { uri: lib, range: range(4, 9, 4, 10) }, containerName: 'twice' },
  ]);
  assert.deepEqual(await server.request('workspace/symbol', { query: 'pad' }), [
    { name: '.util.pad', kind: 12, location: { uri: strings, range: range(0, 0, 0, 9) } },
  ]);
  const named = await server.request('workspace/symbol', { query: 'x' });
  assert.deepEqual(named.map((s) => `${s.name}@${s.containerName}`).sort(), ['xs@total']);
  assert.equal(await server.request('workspace/symbol', { query: 'nothing' }), null);
});

test('the call hierarchy both ways', async (t) => {
  const { server, main, lib, strings } = await startProject(t);
  const totalItem = { name: 'total', kind: 12, uri: main, range: range(1, 0, 1, 5), selectionRange: range(1, 0, 1, 5) };
  assert.deepEqual(await server.request('textDocument/prepareCallHierarchy', at(main, 3, 4)), [totalItem]);
  // Inside run, total has no definition of run's own: an item at the cursor stands in.
  assert.deepEqual(await server.request('textDocument/prepareCallHierarchy', at(main, 2, 20)), [
    { name: 'total', kind: 12, uri: main, range: range(2, 20, 2, 20), selectionRange: range(2, 20, 2, 20) },
  ]);

  // Called from run and from the top level, which is no function.
  assert.deepEqual(await server.request('callHierarchy/incomingCalls', { item: totalItem }), [
    {
      from: { name: 'run', kind: 12, uri: main, range: range(2, 0, 2, 3), selectionRange: range(2, 0, 2, 3) },
      fromRanges: [range(2, 18, 2, 23)],
    },
  ]);
  // wmean is a built-in without a definition: not listed.
  const outgoing = await server.request('callHierarchy/outgoingCalls', { item: totalItem });
  assert.deepEqual(outgoing.sort((a, b) => byName(a.to, b.to)), [
    {
      to: { name: '.util.pad', kind: 12, uri: strings, range: range(0, 0, 0, 9), selectionRange: range(0, 0, 0, 9) },
      fromRanges: [range(1, 53, 1, 62)],
    },
    {
      to: { name: 'helper', kind: 12, uri: main, range: range(0, 0, 0, 6), selectionRange: range(0, 0, 0, 6) },
      fromRanges: [range(1, 25, 1, 31)],
    },
  ]);
  assert.equal(await server.request('callHierarchy/incomingCalls', { item: { ...totalItem, name: 'helper2' } }), null);

  // The same in brisel.
  const scaleItem = { name: 'scale', kind: 12, uri: lib, range: range(0, 0, 0, 5), selectionRange: range(0, 0, 0, 5) };
  const twiceItem = { name: 'twice', kind: 12, uri: lib, range: range(4, 0, 4, 5), selectionRange: range(4, 0, 4, 5) };
  assert.deepEqual(await server.request('textDocument/prepareCallHierarchy', at(lib, 3, 1)), [scaleItem]);
  assert.deepEqual(await server.request('callHierarchy/incomingCalls', { item: scaleItem }), [
    { from: twiceItem, fromRanges: [range(4, 12, 4, 17)] },
  ]);
  assert.deepEqual(await server.request('callHierarchy/outgoingCalls', { item: twiceItem }), [
    { to: scaleItem, fromRanges: [range(4, 12, 4, 17)] },
  ]);
});

test('semantic tokens come encoded relative to each other', async (t) => {
  const { server, main, lib } = await startProject(t);
  const tokens = (uri) => server.request('textDocument/semanticTokens/full', { textDocument: { uri } });
  // Parameters at their definitions and uses: a a | xs w xs w xs.
  assert.deepEqual(await tokens(main), {
    data: [0, 17, 1, 0, 0, 0, 5, 1, 0, 0, 1, 16, 2, 0, 0, 0, 4, 1, 0, 0, 0, 12, 2, 0, 0, 0, 12, 1, 0, 0, 0, 3, 2, 0, 0],
  });
  assert.deepEqual(await tokens(lib), {
    data: [0, 9, 1, 0, 0, 0, 3, 1, 0, 0, 0, 3, 1, 0, 0, 0, 4, 1, 0, 0, 4, 9, 1, 0, 0, 0, 9, 1, 0, 0],
  });
  assert.deepEqual(await tokens('file:///nowhere.orm'), { data: [] });
});

test('document links resolve to the project and to dependencies', async (t) => {
  const { server, main, lib, library } = await startProject(t);
  assert.deepEqual(await server.request('textDocument/documentLink', { textDocument: { uri: main } }), [
    { range: range(4, 11, 4, 14), target: lib },
    { range: range(5, 11, 5, 23), target: fileUri(path.join(library, 'util/1.0.0/src/strings.orm')) },
  ]);
  assert.equal(await server.request('textDocument/documentLink', { textDocument: { uri: lib } }), null);
});

test('completion offers module paths after an import opener, names elsewhere', async (t) => {
  const { server, main } = await startProject(t);
  assert.deepEqual(await server.request('textDocument/completion', at(main, 4, 11)), [
    { label: 'lib', kind: 17 },
    { label: 'util/strings', kind: 17 },
  ]);
  const scratch = 'file:///scratch/notes.bri';
  server.open(scratch, 'bri', 'he;\nsc;\nm\n');
  assert.deepEqual(await server.request('textDocument/completion', at(scratch, 0, 2)), [
    { label: 'helper', kind: 3 },
  ]);
  // Other documents' names, then the built-ins (in no defined order among themselves).
  const [first, ...builtins] = await server.request('textDocument/completion', at(scratch, 1, 2));
  assert.deepEqual(first, { label: 'scale', kind: 3 });
  assert.deepEqual(builtins.sort(byLabel), [
    { label: 'scan', kind: 3 },
    { label: 'schema', kind: 3 },
  ]);
  assert.equal(await server.request('textDocument/completion', at(scratch, 2, 1)), null);
});

test('formatting answers one edit over the whole text', async (t) => {
  const { server } = await startProject(t);
  const uri = 'file:///scratch/f.bri';
  server.open(uri, 'bri', 'f: {[a;b] a+b};\nf[1;2]');
  assert.deepEqual(await server.request('textDocument/formatting', {
    textDocument: { uri },
    options: { tabSize: 8, insertSpaces: false },
  }), [{ range: range(0, 0, 1, 6), newText: 'f: {[a; b] a + b };\nf[1; 2];\n' }]);

  const broken = 'file:///scratch/broken.orm';
  server.open(broken, 'orm', 'x: (\n');
  assert.equal(await server.request('textDocument/formatting', { textDocument: { uri: broken }, options: {} }), null);
  assert.equal(server.messages.at(-1).type, 2);
  assert.match(server.messages.at(-1).message, /^Failed to format source: ParseExpr\("found end of input/);
});

test('a one-line function by its name, a top-level lambda by its parameter', async (t) => {
  const server = startServer(t);
  await server.initialize(null);
  const cases = [
    {
      uri: 'file:///scratch/line.orm',
      language: 'orm',
      text: 'f: function(a, b) { a }\nf(1, 2)\nmap(function(x) { x + 1 }, f)\n',
      name: { at: [0, 0], ranges: [range(0, 0, 0, 1), range(1, 0, 1, 1), range(2, 27, 2, 28)] },
      parameter: { at: [2, 18], ranges: [range(2, 13, 2, 14), range(2, 18, 2, 19)] },
    },
    {
      uri: 'file:///scratch/line.bri',
      language: 'bri',
      text: 'h: {[a; b] a};\nh[1; 2];\neach[{[x] x + 1}; h]\n',
      name: { at: [0, 0], ranges: [range(0, 0, 0, 1), range(1, 0, 1, 1), range(2, 18, 2, 19)] },
      parameter: { at: [2, 10], ranges: [range(2, 7, 2, 8), range(2, 10, 2, 11)] },
    },
  ];
  for (const c of cases) {
    server.open(c.uri, c.language, c.text);
    for (const { at: [line, character], ranges } of [c.name, c.parameter]) {
      const where = at(c.uri, line, character);
      const message = `${c.uri} ${line}:${character}`;
      assert.deepEqual(
        await server.request('textDocument/references', { ...where, context: { includeDeclaration: true } }),
        ranges.map((r) => ({ uri: c.uri, range: r })),
        message,
      );
      assert.deepEqual(
        await server.request('textDocument/documentHighlight', where),
        ranges.map((r) => ({ range: r })),
        message,
      );
      assert.deepEqual(
        await server.request('textDocument/rename', { ...where, newName: 'renamed' }),
        { changes: { [c.uri]: ranges.map((r) => ({ range: r, newText: 'renamed' })) } },
        message,
      );
    }
    // The function itself, not the stand-in item at the cursor.
    const [line, character] = c.name.at;
    assert.deepEqual(await server.request('textDocument/prepareCallHierarchy', at(c.uri, line, character)), [
      { name: c.text[0], kind: 12, uri: c.uri, range: c.name.ranges[0], selectionRange: c.name.ranges[0] },
    ]);
  }
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});
