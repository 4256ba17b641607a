// @vitest-environment node
// The folders of src/ are layered as the back end's are (ipc -> shared ->
// state -> features -> App) and the lint rule is what holds them there: each
// case lints one import from one folder with the page's own ESLint setup.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const cases = [
  { name: 'a feature importing another feature', file: 'src/people/Probe.ts', code: "import { Gallery } from '../library/Gallery';", barred: true },
  { name: 'a type from another feature', file: 'src/enrich/Probe.ts', code: "import type { FooterProps } from '../library/Footer';", barred: true },
  { name: 'a re-export of another feature', file: 'src/share/Probe.ts', code: "export { SpeedPanel } from '../engine/SpeedPanel';", barred: true },
  { name: 'a feature importing the App', file: 'src/viewer/Probe.ts', code: "import { App } from '../App';", barred: true },
  { name: 'the state importing a feature', file: 'src/state/Probe.ts', code: "import { EnrichPanel } from '../enrich/EnrichPanel';", barred: true },
  { name: 'shared importing the state', file: 'src/shared/Probe.ts', code: "import { useLibrary } from '../state/context';", barred: true },
  { name: 'ipc importing shared from a nested folder', file: 'src/ipc/platform/Probe.ts', code: "import { formatCount } from '../../shared/format';", barred: true },
  { name: 'a feature importing the state, shared and ipc', file: 'src/people/Probe.ts',
    code: "import { useLibrary } from '../state/context';\nimport { formatCount } from '../shared/format';\nimport { errorText } from '../ipc/backend';", barred: false },
  { name: 'a feature importing its own files', file: 'src/library/Probe.ts', code: "import { Gallery } from './Gallery';", barred: false },
  { name: 'the state importing shared and ipc', file: 'src/state/Probe.ts', code: "import { formatCount } from '../shared/format';\nimport { errorText } from '../ipc/backend';", barred: false },
  { name: 'ipc within itself', file: 'src/ipc/platform/Probe.ts', code: "import { client } from '../client';", barred: false },
  { name: 'the App importing every feature', file: 'src/Probe.tsx',
    code: "import { Gallery } from './library/Gallery';\nimport { PeoplePage } from './people/PeoplePage';\nimport { SpeedPanel } from './engine/SpeedPanel';", barred: false },
];

describe('the layers of src/', () => {
  const eslint = new ESLint({ cwd: ui });

  it.each(cases)('$name', async ({ file, code, barred }) => {
    const [result] = await eslint.lintText(`${code}\n`, { filePath: path.join(ui, file) });
    const layerErrors = (result?.messages ?? []).filter((m) => m.ruleId === 'no-restricted-imports');
    expect(layerErrors.length > 0).toBe(barred);
  });
});
