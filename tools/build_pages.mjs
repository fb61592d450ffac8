#!/usr/bin/env node
// Builds the program's served asset tree: `node tools/build_pages.mjs <outdir>`.
//
// <outdir> receives every file under the path it is served at (index.html,
// fonts/plex.css, vendor/livekit-client.umd.js, ...). The native build embeds
// every file of the tree, so the folder is emptied first and nothing stale
// survives. Only node's standard library and the installed node_modules are used.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PAGES = path.join(ROOT, 'pages');
const COMMS = path.join(PAGES, 'comms');
const SIDE = path.join(PAGES, 'side');
const MODULES = path.join(ROOT, 'node_modules');

export const LIVEKIT_VERSION = '2.22.1';
export const LIVEKIT_PATH = 'vendor/livekit-client.umd.js';

// Hosts whose players the chat's video cards frame. The main window's navigation
// guard must name the same embed hosts.
export const VIDEO_EMBED_ORIGINS = [
  'https://www.youtube-nocookie.com',
  'https://www.tiktok.com',
  'https://embed.reddit.com',
];

// The library is served from our own origin, so 'self' is what admits it; there
// is deliberately no default-src (connections, media and workers stay open).
export const CSP_DIRECTIVES = [
  ['script-src', ["'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"]],
  ['object-src', ["'none'"]],
  ['base-uri', ["'self'"]],
  ['frame-ancestors', ["'none'"]],
  ['frame-src', VIDEO_EMBED_ORIGINS],
];

export function cspText() {
  return CSP_DIRECTIVES.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}

// The nine faces every page shares (Latin subsets from the pinned @fontsource packages).
export const FONT_FACES = [
  ['IBM Plex Sans', 'ibm-plex-sans', [400, 500, 600]],
  ['IBM Plex Sans Condensed', 'ibm-plex-sans-condensed', [500, 600, 700]],
  ['IBM Plex Mono', 'ibm-plex-mono', [400, 500, 600]],
];

export const MANIFEST = {
  name: 'QUORIX Mobile — Hollenmark',
  short_name: 'QUORIX Mobile',
  description: 'Push-to-talk voice and encrypted text comms for the Hollenmark.',
  start_url: '/',
  scope: '/',
  display: 'standalone',
  background_color: '#0a1019',
  theme_color: '#0a1019',
  icons: [],
};

function fail(message) {
  console.error(`build_pages: ${message}`);
  process.exit(1);
}

function readText(file) {
  return fs.readFileSync(file, 'utf8');
}

// Fragments are joined in file-name order, so a numeric prefix fixes load order.
function fragments(dir, ext) {
  return fs.readdirSync(dir)
    .filter((name) => name.endsWith(ext))
    .sort()
    .map((name) => ({ name, text: readText(path.join(dir, name)) }));
}

function inlineScript(parts) {
  const text = parts.map(({ name, text }) => `// ---- ${name}\n${text.trimEnd()}\n`).join('\n');
  // An inline script ends at the first "</script"; refuse rather than emit a broken page.
  if (/<\/script/i.test(text)) fail('a script fragment contains "</script"');
  return text;
}

export function sri384(bytes) {
  return 'sha384-' + createHash('sha384').update(bytes).digest('base64');
}

// The packages the tree is built from (package.json's dependencies) must be in
// node_modules. Without them the native build stops here, before the test
// programs after this step are rebuilt, so the message says what to run.
function requireInstalledPackages() {
  const wanted = Object.keys(JSON.parse(readText(path.join(ROOT, 'package.json'))).dependencies || {});
  const missing = wanted.filter((name) => !fs.existsSync(path.join(MODULES, name, 'package.json')));
  if (!missing.length) return;
  fail(`node_modules lacks ${missing.join(', ')}: run \`bash scripts/deps.sh\` (or \`npm ci\`) in ${ROOT}, then build `
    + 'again. Until then the build stops at the page tree, and the program and test binaries in the build folder '
    + 'are those of the last build that got past it.');
}

function livekitLibrary() {
  const dir = path.join(MODULES, 'livekit-client');
  let version;
  try {
    version = JSON.parse(readText(path.join(dir, 'package.json'))).version;
  } catch {
    fail('livekit-client is not installed: run `bash scripts/deps.sh` (or `npm ci`), then build again');
  }
  if (version !== LIVEKIT_VERSION) {
    fail(`livekit-client ${version} is installed, the page is pinned to ${LIVEKIT_VERSION}`);
  }
  return fs.readFileSync(path.join(dir, 'dist', 'livekit-client.umd.js'));
}

function fill(template, values, name = 'index template') {
  return template.replace(/\{\{(\w+)\}\}/g, (_, key) => {
    if (!(key in values)) fail(`${name} names an unknown slot {{${key}}}`);
    return values[key];
  });
}

// An HTML comment that opens a source file says what the file is; the page served needs none of it.
function withoutOpeningComment(text) {
  return text.replace(/^<!--[\s\S]*?-->\n/, '');
}

const indent = (text) => text.replace(/^(?=.)/gm, '  ');

// The side windows' pages: every .html of pages/side/ but the frame, served at the top
// of the tree by its own name (the name a side window's row in the native table gives).
export function sidePageFiles() {
  return fs.readdirSync(SIDE).filter((name) => name.endsWith('.html') && !name.endsWith('.template.html')).sort()
    .map((name) => path.join(SIDE, name));
}

// A side page as authored is only what differs between the side windows, in this
// order: an opening comment, its <title>, its head's own elements (its sheet),
// <header> with the header's content, the panel's content, and one inline <script>
// last. The frame (pages/side/frame.template.html) is the rest: the shared sheet
// and kit load in the head before the page's own, so the page is complete at its
// first paint, as a page written out whole would be.
export function sidePage(file) {
  const name = path.relative(ROOT, file);
  const m = withoutOpeningComment(readText(file)).match(
    /^<title>([^<]*)<\/title>\n([\s\S]*?)<header>\n([\s\S]*?)<\/header>\n([\s\S]*?)(<script>\n[\s\S]*<\/script>\n)$/);
  if (!m) {
    fail(`${name} is not a side page: an opening comment, then <title>, the head's own elements, <header>...</header>, `
      + 'the panel\'s content and one <script> last');
  }
  const [, title, head, header, body, script] = m;
  if (/<script/i.test(head + header + body) || /<script/i.test(script.slice(1))) {
    fail(`${name}: a side page has one script, its last element (the frame loads the kit)`);
  }
  const frame = withoutOpeningComment(readText(path.join(SIDE, 'frame.template.html')));
  return fill(frame, { title, head, header: indent(header), body: indent(body), script }, 'the side frame');
}

// The comms page script's fragments in load order, with their files.
export function pageScriptFragments() {
  const dir = path.join(COMMS, 'scripts');
  return fragments(dir, '.js').map(({ name, text }) => ({ file: path.join(dir, name), text }));
}

export function buildIndex(livekitBytes) {
  const template = readText(path.join(COMMS, 'index.template.html'));
  const styles = fragments(path.join(COMMS, 'styles'), '.css')
    .map(({ name, text }) => `/* ---- ${name} */\n${text.trimEnd()}\n`).join('\n');
  if (/<\/style/i.test(styles)) fail('a style fragment contains "</style"');
  return fill(template, {
    csp: cspText(),
    styles,
    first_paint: inlineScript([{ name: 'first-paint.js', text: readText(path.join(COMMS, 'first-paint.js')) }]),
    markup: readText(path.join(COMMS, 'markup.html')).trimEnd(),
    livekit_src: LIVEKIT_PATH,
    livekit_integrity: sri384(livekitBytes),
    page_script: inlineScript(fragments(path.join(COMMS, 'scripts'), '.js')),
  });
}

export function plexCss() {
  const rules = [];
  for (const [family, pkg, weights] of FONT_FACES) {
    for (const weight of weights) {
      rules.push(
        '@font-face {\n' +
        `  font-family: "${family}";\n` +
        '  font-style: normal;\n' +
        `  font-weight: ${weight};\n` +
        '  font-display: swap;\n' +
        `  src: url("${pkg}-latin-${weight}-normal.woff2") format("woff2");\n` +
        '}\n');
    }
  }
  return '/* IBM Plex, SIL Open Font License 1.1 (see the LICENSE files beside this sheet). */\n' +
    rules.join('\n');
}

function prepareOutdir(outdir) {
  if (fs.existsSync(outdir)) {
    const entries = fs.readdirSync(outdir);
    // Only ever wipe a folder that is empty or holds an earlier build.
    if (entries.length && !entries.includes('index.html')) {
      fail(`${outdir} is not empty and holds no earlier page build; refusing to clear it`);
    }
    fs.rmSync(outdir, { recursive: true, force: true });
  }
  fs.mkdirSync(outdir, { recursive: true });
}

function write(outdir, rel, data) {
  const file = path.join(outdir, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

export function build(outdir) {
  requireInstalledPackages();
  const livekit = livekitLibrary();
  const index = buildIndex(livekit);

  prepareOutdir(outdir);
  write(outdir, 'index.html', index);
  write(outdir, LIVEKIT_PATH, livekit);

  write(outdir, 'fonts/plex.css', plexCss());
  for (const [, pkg, weights] of FONT_FACES) {
    const from = path.join(MODULES, '@fontsource', pkg);
    for (const weight of weights) {
      const name = `${pkg}-latin-${weight}-normal.woff2`;
      write(outdir, `fonts/${name}`, fs.readFileSync(path.join(from, 'files', name)));
    }
    write(outdir, `fonts/LICENSE-${pkg}.txt`, fs.readFileSync(path.join(from, 'LICENSE')));
  }

  write(outdir, 'manifest.json', JSON.stringify(MANIFEST, null, 2) + '\n');

  // Every other page, and the desktop bridge script that the native shell reads from
  // the tree as /bridge.js, is authored as a plain file beside the comms sources.
  const plain = fs.readdirSync(PAGES).filter((name) => name.endsWith('.html') || name.endsWith('.js')).sort();
  for (const name of plain) {
    if (name === 'index.html') fail('pages/index.html would shadow the built comms page');
    write(outdir, name, fs.readFileSync(path.join(PAGES, name)));
  }
  // The side windows' pages in their frame, beside the others; the sheet and
  // script they share at side/.
  for (const file of sidePageFiles()) {
    const name = path.basename(file);
    if (name === 'index.html' || plain.includes(name)) fail(`pages/side/${name} and another page would both be ${name}`);
    write(outdir, name, sidePage(file));
  }
  for (const name of fs.readdirSync(SIDE).sort()) {
    if (!name.endsWith('.css') && !name.endsWith('.js')) continue;
    write(outdir, `side/${name}`, fs.readFileSync(path.join(SIDE, name)));
  }
  for (const name of fs.readdirSync(path.join(PAGES, 'img')).sort()) {
    write(outdir, name, fs.readFileSync(path.join(PAGES, 'img', name)));
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outdir = process.argv[2];
  if (!outdir || process.argv.length > 3) fail('usage: node tools/build_pages.mjs <outdir>');
  build(path.resolve(outdir));
}
