// tarrow_mcp driven by the official MCP TypeScript SDK client, with the fake
// host program installed in the bundle as the host app.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
try {
  require.resolve('@modelcontextprotocol/sdk/package.json');
} catch {
  throw new Error('The MCP SDK is not installed: run `npm ci` in tests/bridge (scripts/deps.sh does it).');
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema, McpError } = await import('@modelcontextprotocol/sdk/types.js');

const buildDir = process.env.TARROW_BUILD_DIR;
assert.ok(buildDir, 'TARROW_BUILD_DIR must name the build folder');

const SUPPORT = 'com.example.host';
const SWITCHED_OFF =
  'AI apps are switched off in Tarrow. Turn on Allow AI Apps in Tarrow > Settings > AI Apps, then try again.';

// How long to wait for what must come: room for a sanitizer build on a loaded
// machine. A passing test never waits this long.
const PATIENCE_MS = 60000;

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// <root>/Tarrow.app/Contents/{Info.plist, MacOS/tarrow_mcp, MacOS/Tarrow} and the user's folders.
function makeBundle({ aiApps = false, sandbox = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarrow-mcp-client-'));
  const macos = path.join(root, 'Tarrow.app', 'Contents', 'MacOS');
  fs.mkdirSync(macos, { recursive: true });
  const bridge = path.join(macos, 'tarrow_mcp');
  const host = path.join(macos, 'Tarrow');
  fs.copyFileSync(path.join(buildDir, 'tarrow_mcp'), bridge);
  fs.copyFileSync(path.join(buildDir, 'tests', 'fake_mcp_host'), host);
  fs.chmodSync(bridge, 0o755);
  fs.chmodSync(host, 0o755);
  fs.writeFileSync(
    path.join(root, 'Tarrow.app', 'Contents', 'Info.plist'),
    `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>${SUPPORT}</string>
  <key>CFBundleShortVersionString</key><string>4.2</string>
</dict></plist>
`,
  );
  const dataHome = path.join(root, 'data');
  const configHome = path.join(root, 'config');
  for (const name of [SUPPORT, `${SUPPORT}.sandbox`]) {
    fs.mkdirSync(path.join(configHome, name), { recursive: true });
    fs.writeFileSync(path.join(configHome, name, 'preferences.json'), JSON.stringify({ aiAppsEnabled: aiApps }));
  }
  const apiFile = path.join(dataHome, SUPPORT, 'local-api.json');
  // The host comes up only once this file exists: the test says when.
  const goAhead = path.join(root, 'host-may-listen');
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(TARROW_|XDG_|FAKE_)/.test(k)) env[k] = v;
  }
  Object.assign(env, {
    HOME: root,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: configHome,
    FAKE_MCP_HOST_API_FILE: apiFile,
    FAKE_MCP_HOST_AFTER: goAhead,
  });
  if (sandbox) env.TARROW_MCP_SANDBOX = '1';

  const hostPid = () => {
    try {
      const pid = JSON.parse(fs.readFileSync(apiFile, 'utf8')).pid;
      return Number.isInteger(pid) ? pid : undefined;
    } catch {
      return undefined;
    }
  };
  const cleanup = () => {
    const pid = hostPid();
    if (pid) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(host)) process.kill(pid, 'SIGKILL');
      } catch {}
    }
    fs.rmSync(root, { recursive: true, force: true });
  };
  const letHostListen = () => fs.writeFileSync(goAhead, '');
  return { bridge, env, hostPid, letHostListen, cleanup };
}

async function connect(bundle) {
  const client = new Client({ name: 'tarrow-bridge-tests', version: '1.0.0' });
  let listChanged;
  const changed = new Promise((resolve) => (listChanged = resolve));
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => listChanged());
  const transport = new StdioClientTransport({ command: bundle.bridge, args: [], env: bundle.env, stderr: 'pipe' });
  await withTimeout(client.connect(transport), PATIENCE_MS, 'the handshake');
  return { client, changed };
}

async function expectBridgeError(promise, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, `expected an MCP error, got ${e}`);
    assert.equal(e.code, -32000);
    assert.ok(e.message.endsWith(message), e.message);
    return true;
  });
}

test('host closed: local handshake, empty list, then the host tools once it is up', async () => {
  const bundle = makeBundle({ aiApps: true });
  const { client, changed } = await connect(bundle);
  try {
    const server = client.getServerVersion();
    assert.equal(server.name, 'tarrow');
    assert.equal(server.title, 'Tarrow');
    assert.equal(server.version, '4.2');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
    const instructions = client.getInstructions();
    assert.equal(instructions.split('\n').length, 9);
    assert.match(instructions, /^Tarrow adds one location in Finder/);

    assert.deepEqual((await client.listTools()).tools, []);

    bundle.letHostListen();
    await withTimeout(changed, PATIENCE_MS, 'the tool-list notice');
    assert.ok(bundle.hostPid(), 'the bridge started the host');
    const listed = await client.listTools();
    assert.deepEqual(
      listed.tools.map((t) => t.name),
      ['tarrow_overview', 'tarrow_find', 'tarrow_keep'],
    );

    const answer = await client.callTool({ name: 'tarrow_find', arguments: { name: 'report é.pdf' } });
    assert.deepEqual(answer.content, [{ type: 'text', text: '{"name":"report é.pdf"}' }]);
  } finally {
    await client.close();
    bundle.cleanup();
  }
});

test('AI apps switched off: tool calls fail with the message for the person', async () => {
  const bundle = makeBundle({ aiApps: false });
  const { client } = await connect(bundle);
  try {
    assert.deepEqual((await client.listTools()).tools, []);
    await expectBridgeError(client.callTool({ name: 'tarrow_overview', arguments: {} }), SWITCHED_OFF);
    assert.equal(bundle.hostPid(), undefined);
  } finally {
    await client.close();
    bundle.cleanup();
  }
});

test('sandbox mode: never starts the host, even with AI apps allowed', async () => {
  const bundle = makeBundle({ aiApps: true, sandbox: true });
  const { client } = await connect(bundle);
  try {
    assert.equal(client.getServerVersion().name, 'tarrow');
    await expectBridgeError(client.callTool({ name: 'tarrow_overview', arguments: {} }), SWITCHED_OFF);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(bundle.hostPid(), undefined);
  } finally {
    await client.close();
    bundle.cleanup();
  }
});
