// Lint for the built-in pages. The comms page is one classic script joined from
// fragments, so its sections share one global scope: these rules are what keeps
// a misspelt or missing name from silently doing nothing. tools/lint_pages.mjs
// feeds each page's script text in; nothing here is linted file by file.
import globals from 'globals';

export default [
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        LivekitClient: 'readonly',
      },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'no-undef': 'error',
      'no-unused-vars': ['error', { vars: 'all', args: 'after-used', caughtErrors: 'none' }],
      'no-redeclare': ['error', { builtinGlobals: true }],
      'no-use-before-define': ['error', { functions: false, classes: true, variables: false }],
    },
  },
];
