// @vitest-environment node
// Holds the grouping of the page's two maps of the commands to the back end:
// app/shell/register_all.cpp wires every subsystem's commands under a comment
// naming its group, and both the command map (commands.ts) and the client's
// wrappers (client.ts) must file each command under that group, by that name
// and in that order.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMAND_GROUPS } from './commands';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..', '..');

function sourcesUnder(dir: string, out: string[] = []): string[] {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) sourcesUnder(p, out);
    else if (/\.(cpp|h)$/.test(e.name)) out.push(p);
  }
  return out;
}

/** The back end's groups in wiring order, each with the names its register
 *  functions add (a name given as a CMD_ constant is looked up). */
function backEndGroups(): Map<string, string[]> {
  const constants = new Map<string, string>();
  const bodies = new Map<string, string>();
  for (const file of sourcesUnder(path.join(repo, 'app'))) {
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\b(CMD_\w+)\s*=\s*"(\w+)"/g)) constants.set(m[1]!, m[2]!);
    const lines = text.split('\n');
    lines.forEach((line, i) => {
      const m = /^void (register_\w+)\(CommandRegistry& r\) \{(.*)$/.exec(line);
      if (!m) return;
      let body = m[2]!;
      for (let j = i + 1; !body.includes('}') && j < lines.length && lines[j] !== '}'; j += 1) body += `\n${lines[j]}`;
      bodies.set(m[1]!, body);
    });
  }
  const groups = new Map<string, string[]>();
  let group = '(before any group)';
  for (const line of fs.readFileSync(path.join(repo, 'app', 'shell', 'register_all.cpp'), 'utf8').split('\n')) {
    const heading = /^\s*\/\/\s*(.+?)\s*$/.exec(line);
    const call = /^\s*(register_\w+)\(r\);/.exec(line);
    if (heading && !line.startsWith('//')) group = heading[1]!;
    if (!call) continue;
    const body = bodies.get(call[1]!);
    if (body === undefined) throw new Error(`no definition of ${call[1]} under app/`);
    const names = [...body.matchAll(/r\.add\(\s*(?:"(\w+)"|(CMD_\w+))/g)].map((m) => m[1] ?? constants.get(m[2]!) ?? `unknown ${m[2]}`);
    groups.set(group, [...(groups.get(group) ?? []), ...names]);
  }
  return groups;
}

/** The client's wrappers: each invoked command with the "// -- name" heading it sits under. */
function clientSections(): Array<{ section: string; command: string }> {
  const text = fs.readFileSync(path.join(here, 'client.ts'), 'utf8');
  const out: Array<{ section: string; command: string }> = [];
  let section = '(before any heading)';
  for (const line of text.split('\n')) {
    const heading = /^\s*\/\/ -- (.+?)\s*$/.exec(line);
    if (heading) section = heading[1]!;
    for (const m of line.matchAll(/this\.invoke\('(\w+)'/g)) out.push({ section, command: m[1]! });
  }
  return out;
}

const theirs = backEndGroups();
const ours = COMMAND_GROUPS as Readonly<Record<string, Readonly<Record<string, unknown>>>>;
const sorted = (names: Iterable<string>) => [...names].sort();

describe('the command groups', () => {
  it('are the back end\'s groups, by name and in its order', () => {
    expect(Object.keys(ours)).toStrictEqual([...theirs.keys()]);
  });

  it.each([...theirs.keys()])('the command map files under "%s" what the back end registers there', (group) => {
    expect(sorted(Object.keys(ours[group] ?? {}))).toStrictEqual(sorted(theirs.get(group) ?? []));
  });

  it('file each client wrapper under its command\'s group, in the back end\'s order', () => {
    const groupOf = new Map([...theirs].flatMap(([group, names]) => names.map((n) => [n, group] as const)));
    const sections = clientSections();
    expect(sections.length).toBeGreaterThan(0);
    const misfiled = sections.filter((s) => groupOf.get(s.command) !== s.section)
      .map((s) => `${s.command} under "${s.section}", registered under "${groupOf.get(s.command) ?? 'no group'}"`);
    expect(misfiled).toStrictEqual([]);
    const order = sections.map((s) => s.section).filter((s, i, all) => all.indexOf(s) === i);
    expect(order).toStrictEqual([...theirs.keys()].filter((g) => order.includes(g)));
  });
});
