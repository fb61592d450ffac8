#!/usr/bin/env node
// Lints the script of every built-in page as the browser runs it: the comms
// page's fragments joined in load order (one global scope), its first-paint
// script, the desktop bridge, the scripts the side windows share, and the
// inline scripts of the other pages, each after the page's own script files
// that precede it (classic scripts of one page share one global scope).
// Findings are reported against the fragment or file they come from.
//
//   node tools/lint_pages.mjs        exit 1 on any finding

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { pageScriptFragments } from './build_pages.mjs';
import { warnLockDrift } from './lock_check.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PAGES = path.join(ROOT, 'pages');

function rel(file) {
  return path.relative(ROOT, file);
}

// One lint unit: parts joined into one text ({ file, text, line: the file line
// the text starts at }), and how to turn a line of it back into file:line.
function joined(name, parts) {
  let text = '';
  const starts = [];
  let line = 1;
  for (const { file, text: body, line: first } of parts) {
    const chunk = body.endsWith('\n') ? body : body + '\n';
    starts.push({ file, line, first });
    text += chunk;
    line += chunk.split('\n').length - 1;
  }
  const where = (n) => {
    let at = starts[0];
    for (const s of starts) if (s.line <= n) at = s;
    return `${rel(at.file)}:${n - at.line + at.first}`;
  };
  return { name, text, where };
}

function joinedComms() {
  const parts = pageScriptFragments().map(({ file, text }) => ({ file, text, line: 1 }));
  return joined('pages/comms/scripts (joined)', parts);
}

function plainFile(file) {
  return joined(rel(file), [{ file, text: fs.readFileSync(file, 'utf8'), line: 1 }]);
}

// A page's inline <script> blocks. Each is its own unit, joined after the
// same-origin script files the page loads before it: their names are the
// page's globals, so using one is fine and declaring it again is a finding.
// A script file the lint cannot read is a finding of its own.
function inlineScripts(file) {
  const html = fs.readFileSync(file, 'utf8');
  const units = [];
  const loaded = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html))) {
    const src = (m[1].match(/\bsrc\s*=\s*["']([^"']*)["']/i) || [])[1];
    if (src !== undefined) {
      if (/^([a-z][\w+.-]*:|\/\/)/i.test(src)) continue;
      const script = path.join(PAGES, src);
      if (!script.startsWith(PAGES + path.sep) || !fs.existsSync(script)) {
        units.push({ name: rel(file), missing: `loads ${src}, which is not a file under pages/` });
        continue;
      }
      loaded.push({ file: script, text: fs.readFileSync(script, 'utf8'), line: 1 });
      continue;
    }
    const offset = html.slice(0, m.index + m[0].indexOf('>') + 1).split('\n').length - 1;
    units.push(joined(rel(file), [...loaded, { file, text: m[2], line: offset + 1 }]));
  }
  return units;
}

export function lintUnits() {
  const units = [joinedComms(), plainFile(path.join(PAGES, 'comms', 'first-paint.js')), plainFile(path.join(PAGES, 'bridge.js'))];
  for (const name of fs.readdirSync(path.join(PAGES, 'side')).sort()) {
    if (name.endsWith('.js')) units.push(plainFile(path.join(PAGES, 'side', name)));
  }
  for (const name of fs.readdirSync(PAGES).sort()) {
    if (name.endsWith('.html')) units.push(...inlineScripts(path.join(PAGES, name)));
  }
  return units;
}

export async function lintPages() {
  const eslint = new ESLint({ cwd: ROOT, overrideConfigFile: path.join(ROOT, 'eslint.config.mjs') });
  // A shared script is linted with every page that loads it; say each finding once.
  const findings = new Set();
  for (const unit of lintUnits()) {
    if (unit.missing) {
      findings.add(`${unit.name}: ${unit.missing}`);
      continue;
    }
    // A virtual .js name inside the project, so the config's file pattern applies.
    const [result] = await eslint.lintText(unit.text, { filePath: path.join(ROOT, 'pages', 'lint-unit.js') });
    for (const msg of result.messages) {
      findings.add(`${unit.where(msg.line || 1)}: ${msg.message}${msg.ruleId ? ` (${msg.ruleId})` : ''}`);
    }
  }
  return [...findings];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  warnLockDrift(ROOT, 'lint_pages');
  const findings = await lintPages();
  for (const f of findings) console.error(f);
  if (findings.length) {
    console.error(`lint_pages: ${findings.length} finding(s)`);
    process.exit(1);
  }
  console.log('lint_pages: clean');
}
