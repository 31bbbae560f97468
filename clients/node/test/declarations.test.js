// The hand-kept declarations and code table against what they describe: the module's
// exports under import and require(), and the error codes docs/protocol.md lists.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';

import * as client from '../index.mjs';

const read = (path) => readFile(new URL(path, import.meta.url), 'utf8');
const sorted = (values) => [...values].sort();

describe('declarations and codes', () => {
  it('index.d.ts declares exactly what the package exports', async () => {
    const dts = await read('../index.d.ts');
    const declared = [...dts.matchAll(/^export (?:declare )?(?:function|const|class) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(sorted(declared), sorted(Object.keys(client).filter((name) => name !== 'default')));
    const defaultMembers = dts.match(/declare const meetingAudio: \{([^}]*)\}/)[1];
    assert.deepEqual(sorted([...defaultMembers.matchAll(/(\w+): typeof/g)].map((m) => m[1])), sorted(Object.keys(client.default)));
  });

  it('loads with require() too, where Node cannot require an ES module, as the same objects', async () => {
    // Node 20 before 20.19 and Electron's main process load an app's CommonJS this way;
    // the flag takes newer Node back to it.
    const flags = process.allowedNodeEnvironmentFlags.has('--no-experimental-require-module') ? ['--no-experimental-require-module'] : [];
    const packageDir = fileURLToPath(new URL('..', import.meta.url));
    const script = `const c = require(${JSON.stringify(packageDir)}); console.log(JSON.stringify(Object.keys(c)))`;
    const { stdout } = await promisify(execFile)(process.execPath, [...flags, '-e', script], { timeout: 20000 });
    assert.deepEqual(sorted(JSON.parse(stdout)), sorted(Object.keys(client)));
    const required = createRequire(import.meta.url)('..');
    for (const name of Object.keys(client).filter((n) => n !== 'default')) assert.equal(required[name], client[name], name);
    assert.equal(required.default, client.default);
  });

  it('index.d.ts names every code the client describes', async () => {
    const dts = await read('../index.d.ts');
    const union = (name) => dts.match(new RegExp(`export type ${name} =([^;]*);`))[1];
    const codes = [...`${union('ToolErrorCode')}${union('ClientErrorCode')}`.matchAll(/'([a-z_]+)'/g)].map((m) => m[1]);
    assert.deepEqual(sorted(codes), sorted(Object.keys(client.ERROR_CODES)));
  });

  it('knows every error code of the protocol reference', async () => {
    const protocol = await read('../../../docs/protocol.md');
    const table = protocol.slice(protocol.indexOf('## Error codes'), protocol.indexOf('\n## ', protocol.indexOf('## Error codes') + 1));
    const listed = [...table.matchAll(/^\| `([a-z_]+)` \|/gm)].map((m) => m[1]);
    assert.ok(listed.length > 30, `${listed.length} codes found in the table`);
    for (const code of listed) assert.ok(code in client.ERROR_CODES, `${code} is not in the client's table`);
    assert.equal(client.describeCode('CoreAudio error -10851').advice, 'retry');
  });
});
