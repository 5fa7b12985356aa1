// The position encoding agreed at initialize, and diagnostics pushed to clients that do not pull
// them, driven by a real protocol client.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { fileUri, range, scratchDir, startServer, writeTree } from './harness.mjs';

// Columns of a text in each unit: JavaScript strings count UTF-16 units.
const UNITS = {
  'utf-16': (text) => text.length,
  'utf-32': (text) => [...text].length,
};

// Where `needle` starts in `line`, counted in `unit`.
function column(line, needle, unit) {
  const at = line.indexOf(needle);
  assert.ok(at >= 0, `${needle} in ${line}`);
  return UNITS[unit](line.slice(0, at));
}

// The line with the edits (on that line, in `unit`) applied from the last to the first.
function applyEdits(line, edits, unit) {
  const chars = unit === 'utf-16' ? line.split('') : [...line];
  for (const { range: r, newText } of [...edits].reverse()) {
    chars.splice(r.start.character, r.end.character - r.start.character, newText);
  }
  return chars.join('');
}

const CAPABILITIES = {
  'utf-16': { general: { positionEncodings: ['utf-16'] } },
  // This client also pulls its diagnostics.
  'utf-32': { general: { positionEncodings: ['utf-16', 'utf-32'] }, textDocument: { diagnostic: {} } },
};

// Each prefix stands before the names of its line, taking two characters: in UTF-16 "𝔸𝔸" takes
// four units. `a` is where the parameter a then starts in each encoding.
const ROWS = [
  { prefix: 'ab', a: { 'utf-16': 21, 'utf-32': 21 } },
  { prefix: '\u00e9\u00e9', a: { 'utf-16': 21, 'utf-32': 21 } },
  { prefix: '\u2615\u2615', a: { 'utf-16': 21, 'utf-32': 21 } },
  { prefix: '\u{1D538}\u{1D538}', a: { 'utf-16': 23, 'utf-32': 21 } },
];

for (const { prefix, a } of ROWS) {
  for (const encoding of ['utf-16', 'utf-32']) {
    test(`positions after "${prefix}" in ${encoding}`, async (t) => {
      const lines = [
        'g: function(x) { x }',
        `s: "${prefix}"; h: function(a, b) { a + g(a) }`,
        `y: "${prefix}"; m: import("lib"); n: import("${prefix}/lib")`,
      ];
      const root = path.join(scratchDir(t), 'project');
      writeTree(root, {
        'src/main.orm': lines.join('\n') + '\n',
        'src/lib.orm': 'z: 1\n',
        [`src/${prefix}/lib.orm`]: 'w: 1\n',
      });
      const main = fileUri(path.join(root, 'src/main.orm'));
      const lib = fileUri(path.join(root, 'src/lib.orm'));
      const nested = fileUri(path.join(root, `src/${prefix}/lib.orm`));
      const server = startServer(t);
      const { capabilities } = await server.initialize(fileUri(root), CAPABILITIES[encoding]);
      assert.equal(capabilities.positionEncoding, encoding === 'utf-32' ? 'utf-32' : undefined);

      // Columns of line 1: the parameters a and b, the uses of a, g and h.
      const line = lines[1];
      const at = (needle) => column(line, needle, encoding);
      const [defA, b, useA, g, argA, h] = ['a, b', 'b)', 'a +', 'g(', 'a)', 'h:'].map(at);
      assert.equal(defA, a[encoding]);
      const params = (character) => ({ textDocument: { uri: main }, position: { line: 1, character } });
      const one = (character) => range(1, character, 1, character + 1);

      assert.deepEqual(await server.request('textDocument/hover', params(g)), { contents: 'g(x)' });
      assert.deepEqual(await server.request('textDocument/definition', params(useA)), [
        { uri: main, range: one(defA) },
      ]);
      assert.deepEqual(
        await server.request('textDocument/references', { ...params(argA), context: { includeDeclaration: true } }),
        [defA, useA, argA].map((c) => ({ uri: main, range: one(c) })),
      );
      const rename = await server.request('textDocument/rename', { ...params(useA), newName: 'alpha' });
      assert.equal(
        applyEdits(line, rename.changes[main], encoding),
        `s: "${prefix}"; h: function(alpha, b) { alpha + g(alpha) }`,
      );
      assert.deepEqual(await server.diagnostics(main), {
        kind: 'full',
        items: [{ range: one(b), severity: 2, message: 'Unused variable' }],
      });
      // The parameters x x on line 0, a b a a on line 1, each one long.
      assert.deepEqual(await server.request('textDocument/semanticTokens/full', { textDocument: { uri: main } }), {
        data: [
          [0, 12], [0, 5], [1, defA], [0, b - defA], [0, useA - b], [0, argA - useA],
        ].flatMap(([deltaLine, deltaStart]) => [deltaLine, deltaStart, 1, 0, 0]),
      });

      const hItem = { name: 'h', kind: 12, uri: main, range: one(h), selectionRange: one(h) };
      const gItem = { name: 'g', kind: 12, uri: main, range: range(0, 0, 0, 1), selectionRange: range(0, 0, 0, 1) };
      assert.deepEqual(await server.request('textDocument/prepareCallHierarchy', params(h)), [hItem]);
      assert.deepEqual(await server.request('callHierarchy/outgoingCalls', { item: hItem }), [
        { to: gItem, fromRanges: [one(g)] },
      ]);

      // Document links, and completion right after each import opener, count in the same unit:
      // the second link's path holds the prefix too.
      const [libAt, nestedAt] = ['lib"', `${prefix}/lib"`].map((needle) => column(lines[2], needle, encoding));
      const nestedEnd = nestedAt + UNITS[encoding](`${prefix}/lib`);
      assert.deepEqual(await server.request('textDocument/documentLink', { textDocument: { uri: main } }), [
        { range: range(2, libAt, 2, libAt + 3), target: lib },
        { range: range(2, nestedAt, 2, nestedEnd), target: nested },
      ]);
      const modules = ['lib', `${prefix}/lib`]
        .sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)))
        .map((label) => ({ label, kind: 17 }));
      for (const character of [libAt, nestedAt]) {
        assert.deepEqual(
          await server.request('textDocument/completion', { textDocument: { uri: main }, position: { line: 2, character } }),
          modules,
          `completion at ${character}`,
        );
      }
      assert.deepEqual(await server.stop(), { code: 0, signal: null });
    });
  }
}

test('a client that does not pull gets diagnostics pushed after open and change, none after close', async (t) => {
  const uri = fileUri(path.join(scratchDir(t), 'not on disk.orm'));
  const server = startServer(t);
  await server.initialize(null);
  // A reply comes after every push the server made before it.
  const pull = async () => (await server.diagnostics(uri)).items;

  server.open(uri, 'orm', 'x: "\u{1D538}" \u00a7 1\n', 7);
  const opened = await pull();
  assert.deepEqual(opened, [{ range: range(0, 8, 0, 9), message: 'Unrecognized token' }]);
  assert.deepEqual(server.published, [{ uri, version: 7, diagnostics: opened }]);

  server.change(uri, ['f: function(a, b) { a }\n'], 8);
  const changed = await pull();
  assert.deepEqual(changed, [{ range: range(0, 15, 0, 16), severity: 2, message: 'Unused variable' }]);
  assert.deepEqual(server.published.at(-1), { uri, version: 8, diagnostics: changed });

  server.notify('textDocument/didClose', { textDocument: { uri } });
  await pull();
  assert.deepEqual(server.published.at(-1), { uri, diagnostics: [] });

  // A document in another language is not the server's: nothing is pushed for it, even once a
  // change has it analysed.
  const notes = 'file:///notes.txt';
  server.open(notes, 'plaintext', 'x: (\n');
  server.change(notes, ['x: f[1;\n']);
  assert.equal((await server.diagnostics(notes)).items.length, 1);
  assert.equal(server.published.length, 3);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

test('a client that pulls gets no pushed diagnostics', async (t) => {
  const uri = 'file:///scratch/a.orm';
  const server = startServer(t);
  await server.initialize(null, { textDocument: { diagnostic: { dynamicRegistration: false } } });
  server.open(uri, 'orm', 'x: (\n');
  server.change(uri, ['f: function(a, b) { a }\n']);
  server.notify('textDocument/didClose', { textDocument: { uri } });
  assert.equal((await server.diagnostics(uri)).items.length, 1);
  assert.deepEqual(server.published, []);
  assert.deepEqual(await server.stop(), { code: 0, signal: null });
});

// JSON.stringify writes a lone surrogate as an escape ("\ud800"): the server reads it as U+FFFD,
// one unit in either encoding, so the positions after it stay where the client counts them.
for (const encoding of ['utf-16', 'utf-32']) {
  test(`lone surrogates in opened and changed text, ${encoding}`, async (t) => {
    const uri = fileUri(path.join(scratchDir(t), 'not on disk.orm'));
    const server = startServer(t);
    await server.initialize(null, CAPABILITIES[encoding]);
    const pushes = encoding === 'utf-16';
    const check = async (line, needle, item, version) => {
      const at = column(line, needle, encoding);
      const items = [{ range: range(0, at, 0, at + 1), ...item }];
      assert.deepEqual((await server.diagnostics(uri)).items, items, line);
      assert.deepEqual(server.published.at(-1), pushes ? { uri, version, diagnostics: items } : undefined);
    };

    const opened = 'x: "\ud800\u{1D538}\udc00" \u00a7 1';
    server.open(uri, 'orm', opened + '\n', 1);
    await check(opened, '\u00a7', { message: 'Unrecognized token' }, 1);

    const changed = 'y: "\udc00\ud800"; f: function(a, b) { a }';
    server.change(uri, [changed + '\n'], 2);
    await check(changed, 'b)', { severity: 2, message: 'Unused variable' }, 2);
    assert.deepEqual(server.records().filter((r) => r.startsWith('ERROR')), []);
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
  });
}
