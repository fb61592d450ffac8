#!/usr/bin/env node
// Lints the script of every built-in page as the browser runs it: the comms
// page's fragments joined in load order (one global scope), its first-paint
// script, the desktop bridge, and the inline scripts of the other pages.
// Findings are reported against the fragment or file they come from.
//
//   node tools/lint_pages.mjs        exit 1 on any finding

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { pageScriptFragments } from './build_pages.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PAGES = path.join(ROOT, 'pages');

function rel(file) {
  return path.relative(ROOT, file);
}

// One lint unit: its text and how to turn a line of it back into file:line.
function joinedComms() {
  const parts = pageScriptFragments();
  let text = '';
  const starts = [];
  let line = 1;
  for (const { file, text: body } of parts) {
    const chunk = body.endsWith('\n') ? body : body + '\n';
    starts.push({ file, line });
    text += chunk;
    line += chunk.split('\n').length - 1;
  }
  const where = (n) => {
    let at = starts[0];
    for (const s of starts) if (s.line <= n) at = s;
    return `${rel(at.file)}:${n - at.line + 1}`;
  };
  return { name: 'pages/comms/scripts (joined)', text, where };
}

function plainFile(file) {
  return { name: rel(file), text: fs.readFileSync(file, 'utf8'), where: (n) => `${rel(file)}:${n}` };
}

// Inline <script> blocks of a page; each is its own unit, since only the comms
// page shares one scope across its fragments.
function inlineScripts(file) {
  const html = fs.readFileSync(file, 'utf8');
  const units = [];
  const re = /<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html))) {
    const offset = html.slice(0, m.index + m[0].indexOf('>') + 1).split('\n').length - 1;
    units.push({ name: rel(file), text: m[1], where: (n) => `${rel(file)}:${n + offset}` });
  }
  return units;
}

export function lintUnits() {
  const units = [joinedComms(), plainFile(path.join(PAGES, 'comms', 'first-paint.js')), plainFile(path.join(PAGES, 'bridge.js'))];
  for (const name of fs.readdirSync(PAGES).sort()) {
    if (name.endsWith('.html')) units.push(...inlineScripts(path.join(PAGES, name)));
  }
  return units;
}

export async function lintPages() {
  const eslint = new ESLint({ cwd: ROOT, overrideConfigFile: path.join(ROOT, 'eslint.config.mjs') });
  const findings = [];
  for (const unit of lintUnits()) {
    // A virtual .js name inside the project, so the config's file pattern applies.
    const [result] = await eslint.lintText(unit.text, { filePath: path.join(ROOT, 'pages', 'lint-unit.js') });
    for (const msg of result.messages) {
      findings.push(`${unit.where(msg.line || 1)}: ${msg.message}${msg.ruleId ? ` (${msg.ruleId})` : ''}`);
    }
  }
  return findings;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const findings = await lintPages();
  for (const f of findings) console.error(f);
  if (findings.length) {
    console.error(`lint_pages: ${findings.length} finding(s)`);
    process.exit(1);
  }
  console.log('lint_pages: clean');
}
