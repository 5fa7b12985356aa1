// Starts `tarn server` (the executable named by TARN_BIN) behind the protocol client library,
// in a scratch home, and collects what it says besides its replies.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  createProtocolConnection,
  StreamMessageReader,
  StreamMessageWriter,
} from 'vscode-languageserver-protocol/node.js';

export const TARN_BIN = process.env.TARN_BIN;
if (!TARN_BIN) throw new Error('TARN_BIN must name the tarn executable');

// A fresh folder, removed when the test ends (pass the test context `t`).
export function scratchDir(t, prefix = 'tarn-lsp-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes files given as { 'relative/path': text } below `root`.
export function writeTree(root, files) {
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
}

export const fileUri = (file) => pathToFileURL(file).href;

// "[2025-03-01T09:05:07.042Z INFO ] text" -> "INFO text"
export function logRecords(stderr) {
  return stderr
    .split('\n')
    .filter((line) => line.startsWith('['))
    .map((line) => line.replace(/^\[\S+ (\w+) *\] /, '$1 '));
}

// Runs the server with HOME and TARNPATH in a scratch folder unless `env` says otherwise.
export function startServer(t, { cwd, env = {} } = {}) {
  const home = scratchDir(t, 'tarn-home-');
  const child = spawn(TARN_BIN, ['server'], {
    cwd: cwd ?? home,
    env: { PATH: process.env.PATH, HOME: home, TARNPATH: path.join(home, 'lib'), NO_COLOR: '1', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const connection = createProtocolConnection(
    new StreamMessageReader(child.stdout),
    new StreamMessageWriter(child.stdin),
  );
  const messages = [];
  connection.onNotification('window/logMessage', (params) => messages.push(params));
  const published = [];
  connection.onNotification('textDocument/publishDiagnostics', (params) => published.push(params));
  connection.listen();
  const server = {
    child,
    connection,
    messages,
    published,
    exited,
    stderr: () => stderr,
    records: () => logRecords(stderr),
    request: (method, params) => connection.sendRequest(method, params),
    notify: (method, params) => connection.sendNotification(method, params),
    initialize: (rootUri = null, capabilities = {}) =>
      connection.sendRequest('initialize', { processId: null, rootUri, capabilities }),
    open: (uri, languageId, text, version = 1) =>
      connection.sendNotification('textDocument/didOpen', {
        textDocument: { uri, languageId, version, text },
      }),
    change: (uri, texts, version = 2) =>
      connection.sendNotification('textDocument/didChange', {
        textDocument: { uri, version },
        contentChanges: texts.map((text) => ({ text })),
      }),
    diagnostics: (uri) => connection.sendRequest('textDocument/diagnostic', { textDocument: { uri } }),
    // shutdown, exit, and the exit status.
    stop: async () => {
      await connection.sendRequest('shutdown');
      await connection.sendNotification('exit');
      const status = await exited;
      connection.dispose();
      return status;
    },
  };
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill();
    connection.dispose();
  });
  return server;
}

// A Range from two (line, character) pairs.
export const range = (l1, c1, l2, c2) => ({
  start: { line: l1, character: c1 },
  end: { line: l2, character: c2 },
});
