// @vitest-environment node
// Holds the front end's command map to the program's own command table: the
// built program prints its table with --print-commands, and every command,
// argument key and kind must agree. The program is the one TESSIVA_BINARY
// names (./test sets it), else build/tessiva of this checkout.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMAND_ARGS, compareCommandTables, type PrintedCommand } from './commands';

const here = path.dirname(fileURLToPath(import.meta.url));
const fallback = path.resolve(here, '..', '..', '..', '..', 'build', 'tessiva');
const named = process.env.TESSIVA_BINARY;
const binary = named ?? fallback;
// A program named on purpose must be there; the fallback may not be built yet.
const runnable = named !== undefined || fs.existsSync(fallback);

describe('the command map', () => {
  it.runIf(runnable)(`agrees with the table of ${binary}`, () => {
    const out = execFileSync(binary, ['--print-commands'], { encoding: 'utf8', timeout: 30000 });
    const printed = JSON.parse(out) as PrintedCommand[];
    expect(printed.length).toBeGreaterThan(0);
    expect(compareCommandTables(COMMAND_ARGS, printed)).toStrictEqual([]);
    // Starting a 100 MB program on a busy machine takes seconds, not the
    // default five.
  }, 60000);

  it.skipIf(runnable)('needs the built program: set TESSIVA_BINARY or build build/tessiva', () => undefined);
});
