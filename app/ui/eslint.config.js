// Lint rules of the front end: the recommended JavaScript and TypeScript
// sets, the React hooks rules, the page's own safety rule that outside text
// never goes through innerHTML, and the layers of src/ (below).
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const NO_HTML_INJECTION = [
  {
    selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']",
    message: 'Outside text renders as text: use {text} or textContent.',
  },
  {
    selector: "AssignmentExpression > MemberExpression.left[property.name=/^(innerHTML|outerHTML)$/]",
    message: 'Outside text renders as text: use textContent.',
  },
];

// The folders of src/ in layers, as the back end's folders are: a folder
// imports only the folders to its left, and no feature imports another. The
// App (the files at the top of src/) composes the features.
const BASE_LAYERS = ['ipc', 'shared', 'state'];
const FEATURES = ['library', 'viewer', 'engine', 'enrich', 'people', 'share'];
const LAYER_MESSAGE = 'src/ is layered ipc -> shared -> state -> features -> App: a folder imports only folders to its left, and features never import each other. Move what both need down a layer, or let the App hand it in.';

/** The no-restricted-imports rule of one folder of src/, barring the folders it may not reach. */
function layerRule(barred) {
  return {
    'no-restricted-imports': ['error', {
      patterns: [{
        // Relative specifiers only: '../state/store' or '../../App' from a folder of src/.
        regex: `^(\\.\\./)+(${[...barred, 'App', 'main'].join('|')})(/|$)`,
        message: LAYER_MESSAGE,
      }],
    }],
  };
}

function layerBlocks() {
  const blocks = BASE_LAYERS.map((folder, i) => ({
    files: [`src/${folder}/**/*.{ts,tsx}`],
    rules: layerRule([...BASE_LAYERS.slice(i + 1), ...FEATURES]),
  }));
  for (const folder of FEATURES) {
    blocks.push({ files: [`src/${folder}/**/*.{ts,tsx}`], rules: layerRule(FEATURES.filter((f) => f !== folder)) });
  }
  return blocks;
}

export default defineConfig([
  { ignores: ['dist/**', 'node_modules/**', 'e2e/artifacts/**'] },
  {
    files: ['src/**/*.{ts,tsx}', 'vite.config.ts'],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      eqeqeq: ['error', 'always'],
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-restricted-syntax': ['error', ...NO_HTML_INJECTION],
    },
  },
  ...layerBlocks(),
  {
    files: ['e2e/**/*.mjs', 'eslint.config.js'],
    extends: [js.configs.recommended],
    // Journeys run in Node and hand functions to the page, which see its globals.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: { eqeqeq: ['error', 'always'] },
  },
]);
