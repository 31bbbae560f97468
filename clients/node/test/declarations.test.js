// The hand-kept declarations and code table against what they describe: the module's
// exports, and the error codes docs/protocol.md lists.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';

import * as client from '../src/index.js';

const read = (path) => readFile(new URL(path, import.meta.url), 'utf8');
const sorted = (values) => [...values].sort();

describe('declarations and codes', () => {
  it('index.d.ts declares exactly what src/index.js exports', async () => {
    const dts = await read('../index.d.ts');
    const declared = [...dts.matchAll(/^export (?:declare )?(?:function|const|class) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(sorted(declared), sorted(Object.keys(client).filter((name) => name !== 'default')));
    const defaultMembers = dts.match(/declare const meetingAudio: \{([^}]*)\}/)[1];
    assert.deepEqual(sorted([...defaultMembers.matchAll(/(\w+): typeof/g)].map((m) => m[1])), sorted(Object.keys(client.default)));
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
