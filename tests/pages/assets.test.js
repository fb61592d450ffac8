// The served asset tree as the page build writes it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ROOT, BUILD_DIR } = require('./support/paths');

const out = (p) => path.join(BUILD_DIR, p);
const pkgFile = (pkg, p) => path.join(ROOT, 'node_modules/@fontsource', pkg, p);

test('every font file and licence is copied byte for byte from the pinned packages', () => {
  const rows = [
    ['ibm-plex-sans', [400, 500, 600]],
    ['ibm-plex-sans-condensed', [500, 600, 700]],
    ['ibm-plex-mono', [400, 500, 600]],
  ];
  for (const [pkg, weights] of rows) {
    for (const w of weights) {
      const name = `${pkg}-latin-${w}-normal.woff2`;
      assert.ok(fs.readFileSync(out(`fonts/${name}`)).equals(fs.readFileSync(pkgFile(pkg, `files/${name}`))), name);
    }
    assert.ok(fs.readFileSync(out(`fonts/LICENSE-${pkg}.txt`)).equals(fs.readFileSync(pkgFile(pkg, 'LICENSE'))), pkg);
    assert.match(fs.readFileSync(out(`fonts/LICENSE-${pkg}.txt`), 'utf8'), /SIL Open Font License, Version 1\.1/);
  }
});

test('plex.css declares the nine faces, normal, swap, one relative woff2 source each', () => {
  const css = fs.readFileSync(out('fonts/plex.css'), 'utf8');
  const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => {
    const body = m[1];
    const get = (prop) => (body.match(new RegExp(`${prop}:\\s*([^;]+);`)) || [])[1];
    return { family: get('font-family'), weight: get('font-weight'), style: get('font-style'), display: get('font-display'), src: get('src') };
  });
  const expected = [
    ['IBM Plex Sans', 'ibm-plex-sans', [400, 500, 600]],
    ['IBM Plex Sans Condensed', 'ibm-plex-sans-condensed', [500, 600, 700]],
    ['IBM Plex Mono', 'ibm-plex-mono', [400, 500, 600]],
  ].flatMap(([family, pkg, ws]) => ws.map((w) => ({
    family: `"${family}"`, weight: String(w), style: 'normal', display: 'swap',
    src: `url("${pkg}-latin-${w}-normal.woff2") format("woff2")`,
  })));
  assert.deepEqual(faces, expected);
});

const titleOf = (html) => (/<title>([^<]*)<\/title>/.exec(html) || [])[1];

test('the manifest the comms page links is built, names only what the build serves, and is told apart from the desktop windows', () => {
  const index = fs.readFileSync(out('index.html'), 'utf8');
  const href = /<link rel="manifest" href="([^"]+)">/.exec(index);
  assert.ok(href, 'the comms page links a manifest');
  const site = 'https://app.test';
  const manifestUrl = new URL(href[1], `${site}/index.html`);
  const file = out(manifestUrl.pathname);
  assert.ok(fs.existsSync(file), `${href[1]} is in the tree`);
  const m = JSON.parse(fs.readFileSync(file, 'utf8'));

  // An installed app opens on this server's page and stays inside its scope.
  const start = new URL(m.start_url, manifestUrl);
  const scope = new URL(m.scope, manifestUrl);
  assert.equal(start.origin, site);
  assert.ok(start.href.startsWith(scope.href), `${m.start_url} is inside ${m.scope}`);
  assert.ok(Array.isArray(m.icons));
  for (const icon of m.icons) {
    const { origin, pathname } = new URL(icon.src, manifestUrl);
    assert.equal(origin, site, icon.src);
    assert.ok(fs.existsSync(out(pathname)), `icon ${icon.src} is in the tree`);
  }

  // A phone's home screen must not read as one of the desktop windows.
  const titles = fs.readdirSync(BUILD_DIR).filter((n) => n.endsWith('.html')).map((n) => titleOf(fs.readFileSync(out(n), 'utf8')));
  for (const name of [m.name, m.short_name]) {
    assert.ok(typeof name === 'string' && name.trim() !== '', 'named');
    assert.ok(!titles.includes(name), `${name} is a desktop window's title`);
  }
  const pageTheme = /<meta name="theme-color" content="([^"]+)">/.exec(index);
  assert.equal(m.theme_color, pageTheme && pageTheme[1], 'the installed app takes the page\'s own theme colour');
});

function pngHeader(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG', file);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20), colourType: b[25] };
}

test('the crest images are PNGs with alpha at their sizes and the backdrop is a 2560x1440 WebP', () => {
  for (const size of [256, 64, 32]) {
    // Colour type 6 is RGBA.
    assert.deepEqual(pngHeader(out(`crest-${size}.png`)), { width: size, height: size, colourType: 6 });
  }
  const webp = fs.readFileSync(out('signin-backdrop.webp'));
  assert.equal(webp.subarray(0, 4).toString(), 'RIFF');
  assert.equal(webp.subarray(8, 16).toString(), 'WEBPVP8 ');
  // Lossy VP8 frame header: 14-bit width and height after the start code.
  assert.equal(webp.readUInt16LE(26) & 0x3fff, 2560);
  assert.equal(webp.readUInt16LE(28) & 0x3fff, 1440);
});

test('the page loads the vendored library under the hash of the bytes served', () => {
  const html = fs.readFileSync(out('index.html'), 'utf8');
  const tag = html.match(/<script src="([^"]+)" integrity="([^"]+)" crossorigin="anonymous"><\/script>/);
  assert.ok(tag, 'library script tag');
  assert.equal(tag[1], 'vendor/livekit-client.umd.js');
  const served = fs.readFileSync(out(tag[1]));
  assert.ok(served.equals(fs.readFileSync(path.join(ROOT, 'node_modules/livekit-client/dist/livekit-client.umd.js'))));
  assert.equal(tag[2], 'sha384-' + crypto.createHash('sha384').update(served).digest('base64'));
});

// Same-origin files a page names in a link, script or image tag, as written.
function loadsOf(html) {
  return [...html.matchAll(/<(?:link|script|img)\b[^>]*?\s(?:href|src)="([^"]*)"/gi)].map((m) => m[1])
    .filter((ref) => !/^([a-z][\w+.-]*:|\/\/)/i.test(ref));
}

test('every file a built page loads from its own origin is in the tree, and the side windows load their shared base', () => {
  const pages = fs.readdirSync(BUILD_DIR).filter((name) => name.endsWith('.html'));
  for (const name of pages) {
    for (const ref of loadsOf(fs.readFileSync(out(name), 'utf8'))) {
      const file = path.join(BUILD_DIR, new URL(ref, `https://app.test/${name}`).pathname);
      assert.ok(fs.existsSync(file) && fs.statSync(file).isFile(), `${name} loads ${ref}, which the build does not write`);
    }
  }
});

// The side windows' pages as the build finds them: every page of pages/side/ but the frame.
const sidePages = () => fs.readdirSync(path.join(ROOT, 'pages/side'))
  .filter((name) => name.endsWith('.html') && !name.endsWith('.template.html'));

test('each side page is served whole in the shared frame: base sheet and kit before its own, one panel, header and grip', () => {
  const names = sidePages();
  assert.ok(names.includes('overlay.html') && names.length >= 3, names.join(' '));
  for (const name of names) {
    const html = fs.readFileSync(out(name), 'utf8');
    // Without these the side windows lose their palette and frame, or their page interface.
    const refs = loadsOf(html);
    assert.deepEqual(refs.slice(0, 3), ['fonts/plex.css', 'side/side.css', 'side/side-kit.js'], name);
    assert.ok(html.indexOf('side/side.css') < html.indexOf('<style>'), `${name}: its own sheet comes after the base`);
    assert.ok(html.startsWith('<!DOCTYPE html>\n'), `${name}: no source comment before the doctype`);
    const count = (re) => (html.match(re) || []).length;
    assert.equal(count(/<title>[^<]+<\/title>/g), 1, `${name}: its title`);
    assert.equal(count(/class="panel"/g), 1, name);
    assert.equal(count(/class="tick (tl|tr|bl|br)"/g), 4, name);
    assert.equal(count(/<header id="head">/g), 1, name);
    assert.equal(count(/<div id="grip" title="Drag to resize"><\/div>\n<\/div>/g), 1, `${name}: the grip closes the panel`);
    // The page's script runs once the panel is there.
    assert.match(html, /<\/div>\n<script>\n[\s\S]*<\/script>\n<\/body>\n<\/html>\n$/, name);
  }
});

test('a side page out of form stops the build, naming the file and the form', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-side-'));
  const frameAround = (file) => execFileSync(process.execPath, ['--input-type=module', '-e',
    `const m = await import(${JSON.stringify(path.join(ROOT, 'tools/build_pages.mjs'))}); `
    + `process.stdout.write(m.sidePage(${JSON.stringify(file)}));`], { stdio: 'pipe' }).toString();
  const good = '<!-- a side page -->\n<title>T</title>\n<style>\n</style>\n<header>\n  <span class="brand">B</span>\n</header>\n'
    + '<div id="body"></div>\n<script>\nlisten(\'x\', () => {});\n</script>\n';
  const cases = [
    ['no title', good.replace('<title>T</title>\n', ''), /not a side page/],
    ['no header', good.replace(/<header>[\s\S]*<\/header>\n/, ''), /not a side page/],
    ['markup after its script', good + '<div></div>\n', /not a side page/],
    ['a second script', good.replace('<div id="body"></div>', '<script src="x.js"></script>'), /one script/],
  ];
  try {
    const file = path.join(tmp, 'probe.html');
    fs.writeFileSync(file, good);
    const built = frameAround(file);
    assert.match(built, /<title>T<\/title>[\s\S]*<header id="head">\n    <span class="brand">B<\/span>\n  <\/header>\n  <div id="body"><\/div>\n/);
    for (const [label, text, reason] of cases) {
      fs.writeFileSync(file, text);
      let stderr = '';
      assert.throws(() => {
        try {
          frameAround(file);
        } catch (e) {
          stderr = String(e.stderr);
          throw e;
        }
      }, label);
      assert.match(stderr, reason, label);
      assert.match(stderr, /probe\.html/, label);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('the build copies plain pages, empties its own output and refuses a foreign folder', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-build-'));
  try {
    const dest = path.join(tmp, 'tree');
    fs.mkdirSync(dest);
    fs.writeFileSync(path.join(dest, 'index.html'), 'old');
    fs.writeFileSync(path.join(dest, 'stale.js'), 'old');
    execFileSync(process.execPath, [path.join(ROOT, 'tools/build_pages.mjs'), dest]);
    assert.ok(!fs.existsSync(path.join(dest, 'stale.js')), 'a file from an earlier build survives');
    assert.ok(fs.readFileSync(path.join(dest, 'screentest.html')).equals(fs.readFileSync(path.join(ROOT, 'pages/screentest.html'))));

    const foreign = path.join(tmp, 'foreign');
    fs.mkdirSync(foreign);
    fs.writeFileSync(path.join(foreign, 'keep.txt'), 'mine');
    assert.throws(() => execFileSync(process.execPath, [path.join(ROOT, 'tools/build_pages.mjs'), foreign], { stdio: 'pipe' }));
    assert.equal(fs.readFileSync(path.join(foreign, 'keep.txt'), 'utf8'), 'mine');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('a checkout whose packages were never installed stops the build with what to run, before touching the tree', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-nomods-'));
  try {
    // The build tool and package.json alone, as a fresh checkout has them, with one package of four installed.
    fs.mkdirSync(path.join(tmp, 'tools'));
    fs.copyFileSync(path.join(ROOT, 'tools/build_pages.mjs'), path.join(tmp, 'tools/build_pages.mjs'));
    fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(tmp, 'package.json'));
    const wanted = Object.keys(JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8')).dependencies);
    fs.mkdirSync(path.join(tmp, 'node_modules', wanted[0]), { recursive: true });
    fs.writeFileSync(path.join(tmp, 'node_modules', wanted[0], 'package.json'), '{}');
    const dest = path.join(tmp, 'tree');
    let stderr = '';
    assert.throws(() => {
      try {
        execFileSync(process.execPath, [path.join(tmp, 'tools/build_pages.mjs'), dest], { stdio: 'pipe' });
      } catch (e) {
        stderr = String(e.stderr);
        throw e;
      }
    });
    assert.match(stderr, new RegExp(`node_modules lacks ${wanted.slice(1).join(', ')}: run \`bash scripts/deps.sh\` \\(or \`npm ci\`\\)`));
    assert.match(stderr, /test binaries in the build folder are those of the last build/);
    assert.equal(fs.existsSync(dest), false, 'the tree is left as it was');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
