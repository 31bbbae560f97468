// Runs the client against fake-tool.mjs, scripted per test.
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const FAKE_TOOL = join(dirname(fileURLToPath(import.meta.url)), 'fake-tool.mjs');

/** A fake tool whose starts follow `runs` in turn (see fake-tool.mjs); removed after the test `t`. */
export async function fakeTool(t, runs) {
  const dir = await mkdtemp(join(tmpdir(), 'meeting-audio-fake-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const script = join(dir, 'script.json');
  await writeFile(script, JSON.stringify({ runs }));
  return {
    options: { tool: FAKE_TOOL, env: { ...process.env, FAKE_TOOL_SCRIPT: script } },
    /** The argument lists of every start so far. */
    async calls() {
      const text = await readFile(`${script}.calls`, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    /** What the strict device saw. */
    async device() {
      return JSON.parse(await readFile(`${script}.device`, 'utf8'));
    },
  };
}
