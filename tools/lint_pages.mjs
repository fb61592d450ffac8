#!/usr/bin/env node
// Lints the script of every built-in page as the browser runs it: the comms
// page's fragments joined in load order (one global scope), its first-paint
// script, the desktop bridge, the scripts the side windows share, and the
// inline scripts of the other pages, each after the page's own script files
// that precede it (classic scripts of one page share one global scope).
// Findings are reported against the fragment or file they come from.
//
// The comms page's fragments share one global scope, so two more rules hold for
// them. A top-level `let` is assigned only in the fragment that declares it:
// state another fragment must change lives in the session object
// (15-session-scope.js) or behind a function of its own fragment; the writes that
// predate the rule are listed in FOREIGN_LET_WRITES, which may only shrink.
//
// And a fragment uses only names declared in itself or the fragments before it.
// A use is any reference to a top-level name (function, class, const, let)
// declared in a later fragment, at top level or inside a function body, even
// one that only runs once the whole script has loaded: that is still an earlier
// section knowing a later one by name. A call that must go up goes through a
// hook the earlier fragment owns (onSignIn, onSignOut, onAccountChange and their
// kind), which the later section registers with. The uses that predate the rule
// are listed in LATER_NAME_USES by using fragment; a fragment's further
// references to a name listed for it are the same coupling and pass. The list
// may only shrink.
//
//   node tools/lint_pages.mjs        exit 1 on any finding

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint, Linter } from 'eslint';
import { pageScriptFragments, sidePageFiles } from './build_pages.mjs';
import { warnLockDrift } from './lock_check.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PAGES = path.join(ROOT, 'pages');

function rel(file) {
  return path.relative(ROOT, file);
}

// Writes to another fragment's top-level `let` that were there before the rule:
// [declaring fragment, name, writing fragment]. Nothing is added here; an entry
// whose write has gone is itself a finding, so the list only ever shrinks.
export const FOREIGN_LET_WRITES = [
  ['51-nets.js', 'channels', '63-atc.js'],
  ['51-nets.js', 'activeChannel', '57-roster-log.js'],
  ['51-nets.js', 'activeChannel', '60-presence.js'],
  ['53-audio.js', 'micGainValue', '58-mic.js'],
  ['53-audio.js', 'micNoiseSuppression', '58-mic.js'],
  ['53-audio.js', 'outVolume', '58-mic.js'],
  ['53-audio.js', 'boardVolume', '79-board-panel.js'],
  ['53-audio.js', 'boardReceiveVolume', '58-mic.js'],
  ['57-roster-log.js', 'voiceRenderDirty', '56-netlist.js'],
  ['57-roster-log.js', 'voiceChatRenderDirty', '80-netchat.js'],
  ['70-transmit.js', 'overrideActive', '76-override.js'],
  ['70-transmit.js', 'overrideArming', '76-override.js'],
];

// Names of later fragments that a fragment used before the rule, by using
// fragment. Nothing is added here; a name a fragment no longer uses is itself a
// finding, so the list only ever shrinks.
export const LATER_NAME_USES = {
  '42-identity.js': ['loadAndRenderMessages', 'refetchThreads', 'renderThreadList', 'resetSecureTextCaches',
    'trustReady'],
  '45-accounts.js': ['applyOwnRoleChange', 'enableDesktopAlerts', 'openProfile', 'refreshPendingRequests'],
  '46-profile.js': ['addLog', 'captureSessionSnapshot', 'refreshPendingRequests', 'reloadUnderNewCallsign'],
  '48-bugreport.js': ['addLog'],
  '51-nets.js': ['renderBoard'],
  '52-rooms.js': ['addLog', 'addRemoteShare', 'applyNetPan', 'applyNetVolume', 'applyTrackStates', 'armSquelch',
    'buildRadioGraph', 'clearNetBoardRx', 'clearShareStarting', 'disarmSquelch', 'disengageOverride',
    'dropShareRetryStamps', 'forgetBoardRx', 'forgetCamWatcher', 'forgetNetCamWatchers', 'handleBoardMarkerData',
    'handleCamviewData', 'handleNetChatData', 'loadNetChatHistory', 'markNetChatUnloaded', 'micGranted', 'micStream',
    'noteShareStreamState', 'noteTransmitStart', 'noteTransmitStop', 'outSinkId', 'overrideActive', 'overrideArming',
    'ownShareIsOn', 'paintNetsSoon', 'paintRosterSoon', 'permitsScreenShare', 'playSquelch', 'releaseNetShares',
    'removeRemoteShare', 'requestMic', 'settleAudioCtx', 'silenceClosedGates', 'stopOwnShare', 'stopOwnShareOn',
    'teardownRadioGraph', 'updateBoardButton', 'updatePeerLinkedCount', 'updateShareButton', 'updateTxLabel'],
  '53-audio.js': ['applyNetVolume', 'audioGraphs', 'micChain', 'micGateOpen', 'micTest', 'micTestStarting',
    'soundboardPlaying', 'squelchActive'],
  '54-receive.js': ['bindSquelchStyle', 'boardRxScale', 'forgetSpeaker', 'forgetSquelch', 'initAudioPanel',
    'isDupSuppressed', 'micTest'],
  '55-squelch.js': ['addLog'],
  '56-netlist.js': ['activeTxNet', 'addChannel', 'addLog', 'camTagWho', 'heldNets', 'netRowActions', 'openMicActive',
    'overrideActive', 'overrideArming', 'paintRosterSoon', 'presenceFor', 'renameInputs', 'selectChannel',
    'txArmedNets', 'voiceRenderDirty', 'voiceViewShown', 'watchCam'],
  '57-roster-log.js': ['attachCamPreview', 'camPreviewReady', 'camTagEl', 'camTagWho', 'isTransmitting',
    'loadAndRenderMessages', 'openMicActive', 'pingOperator', 'releaseCamPreviewsExcept', 'releaseRosterCamPreviews',
    'renderNetChat', 'renderThreadList', 'setDefaultClassifyBar', 'updateShareButton'],
  '58-mic.js': ['applyTrackStates', 'micTest', 'publicationTrack', 'reattachBoardClip', 'setFlag',
    'soundboardPlaying', 'startMicTest', 'stopMicTest', 'updatePttVisual'],
  '59-net-admin.js': ['moveNet'],
  '60-presence.js': ['applyNotificationSummary', 'atcOpen', 'camDirectoryOpen', 'closeAtc', 'disengageOverride',
    'heldNets', 'loadAndRenderMessages', 'noteAdvertisedVersion', 'refetchThreads', 'releaseCamPreviewsExcept',
    'reloadUnderNewCallsign', 'renderAtc', 'renderCamDirectory', 'renderThreadList', 'updateCamDirectoryButton',
    'updatePttVisual'],
  '62-polling.js': ['applyTrackStates'],
  '63-atc.js': ['camIdentitiesOn', 'ownShareIsOn'],
  '64-logout.js': ['applyTrackStates'],
  '65-share-publish.js': ['clearViewerResidue'],
  '66-share-view.js': ['appendShareControls', 'camDirectoryOpen', 'camRefreshing', 'camsOnNetAnywhere',
    'clearRecoveryResidue', 'clearShareRecovery', 'clearShareRefreshWatchdog', 'clearWatcherResidue',
    'closeCamDirectory', 'ensureCamBeacon', 'followCamStage', 'renderCamDirectory', 'renderCamWatchers',
    'syncCamAnnounce', 'updateCamDirectoryButton', 'updateCamLiveButton', 'watchShareHealth'],
  '70-transmit.js': ['relaysOpen', 'soundboardPlaying'],
  '77-soundboard.js': ['announceBoardMarker', 'boardPanelOpen', 'clearBoardLog', 'closeBoardPanel', 'refreshBoardLog',
    'renderBoard', 'updateBoardButton'],
  '80-netchat.js': ['attachmentEl', 'closeImageViewer', 'closeMentionBox', 'closeVideoViewer', 'imgViewerCurrent',
    'mentionKey', 'revokeAttachmentUrls', 'videoCardEl', 'videoLinkIn'],
  '84-trust.js': ['securePaneWarningsChanged'],
};

// Which of the joined fragments ({ name, line: its first line }, load order) holds `line`.
function fragmentIndexAt(fragments, line) {
  let at = 0;
  fragments.forEach((f, i) => { if (f.line <= line) at = i; });
  return at;
}

// The rule over the joined comms script. Options: the fragments' first lines in
// the joined text ({ name, line }) and the allowed writes as "home name at".
const ownFragmentLet = {
  meta: { type: 'problem', schema: [{ type: 'object' }] },
  create(context) {
    const { fragments, allowed } = context.options[0];
    const fragmentAt = (line) => fragments[fragmentIndexAt(fragments, line)].name;
    const left = new Set(allowed);
    return {
      'Program:exit'(program) {
        for (const v of context.sourceCode.getScope(program).variables) {
          const def = v.defs[0];
          if (!def || def.type !== 'Variable' || def.parent.kind !== 'let') continue;
          const home = fragmentAt(def.name.loc.start.line);
          for (const ref of v.references) {
            if (!ref.isWrite() || ref.identifier === def.name) continue;
            const at = fragmentAt(ref.identifier.loc.start.line);
            if (at === home) continue;
            const key = `${home} ${v.name} ${at}`;
            if (allowed.includes(key)) {
              left.delete(key);
              continue;
            }
            context.report({
              node: ref.identifier,
              message: `\`${v.name}\` is a top-level let of ${home}: assign it there (a function of that fragment) `
                + 'or keep the state in the session object, not from another fragment',
            });
          }
        }
        for (const key of left) {
          context.report({
            node: program,
            message: `FOREIGN_LET_WRITES lists "${key}", which no longer happens: take it off the list`,
          });
        }
      },
    };
  },
};

// The later-name rule over the joined comms script. Options: the fragments' first
// lines in the joined text ({ name, line }, load order) and the allowed uses as
// { using fragment: [names] }.
const noLaterName = {
  meta: { type: 'problem', schema: [{ type: 'object' }] },
  create(context) {
    const { fragments, allowed } = context.options[0];
    const order = (line) => fragmentIndexAt(fragments, line);
    const left = new Set();
    for (const [user, names] of Object.entries(allowed)) for (const name of names) left.add(`${user} ${name}`);
    return {
      'Program:exit'(program) {
        for (const v of context.sourceCode.getScope(program).variables) {
          const def = v.defs[0];
          if (!def) continue;
          const home = order(def.name.loc.start.line);
          for (const ref of v.references) {
            if (ref.identifier === def.name) continue;
            const at = order(ref.identifier.loc.start.line);
            if (at >= home) continue;
            const user = fragments[at].name;
            if ((allowed[user] || []).includes(v.name)) {
              left.delete(`${user} ${v.name}`);
              continue;
            }
            context.report({
              node: ref.identifier,
              message: `\`${v.name}\` is declared further down, in ${fragments[home].name}: a fragment uses only what it `
                + 'or the fragments before it declare. Move the name down to this fragment or an earlier one, or let '
                + `${fragments[home].name} register with a hook declared up here (as sections do with onSignIn)`,
            });
          }
        }
        for (const key of left) {
          const [user, name] = key.split(' ');
          const first = fragments.find((f) => f.name === user);
          context.report({
            loc: { line: first ? first.line : 1, column: 0 },
            message: `LATER_NAME_USES lists \`${name}\` for ${user}, which no longer uses it from a later fragment: `
              + 'take it off the list',
          });
        }
      },
    };
  },
};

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
  return { name, text, where, starts };
}

function joinedComms() {
  const parts = pageScriptFragments().map(({ file, text }) => ({ file, text, line: 1 }));
  return joined('pages/comms/scripts (joined)', parts);
}

function plainFile(file) {
  return joined(rel(file), [{ file, text: fs.readFileSync(file, 'utf8'), line: 1 }]);
}

// A page's inline <script> blocks. Each is its own unit, joined after the
// same-origin script files the page loads before it (`before`: those its frame
// loads, for a side page): their names are the page's globals, so using one is
// fine and declaring it again is a finding. A script file the lint cannot read
// is a finding of its own. Answers the units and every script file loaded.
function inlineScripts(file, before = []) {
  const html = fs.readFileSync(file, 'utf8');
  const units = [];
  const loaded = [...before];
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
  return { units, loaded };
}

export function lintUnits() {
  const units = [joinedComms(), plainFile(path.join(PAGES, 'comms', 'first-paint.js')), plainFile(path.join(PAGES, 'bridge.js')),
    plainFile(path.join(PAGES, 'secure-list-worker.js'))];
  for (const name of fs.readdirSync(path.join(PAGES, 'side')).sort()) {
    if (name.endsWith('.js')) units.push(plainFile(path.join(PAGES, 'side', name)));
  }
  for (const name of fs.readdirSync(PAGES).sort()) {
    if (name.endsWith('.html')) units.push(...inlineScripts(path.join(PAGES, name)).units);
  }
  // A side page's script runs after what its frame loads.
  const frame = inlineScripts(path.join(PAGES, 'side', 'frame.template.html'));
  units.push(...frame.units);
  for (const file of sidePageFiles()) units.push(...inlineScripts(file, frame.loaded).units);
  return units;
}

// Writes to another fragment's top-level let in fragments joined as the page
// joins them ([{ file, text }], load order), against an allow-list of
// [home, name, writer]: findings as "file:line: message".
export function foreignLetWrites(parts, allowedWrites = FOREIGN_LET_WRITES) {
  return fragmentRule(parts, 'own-fragment-let', ownFragmentLet, { allowed: allowedWrites.map((w) => w.join(' ')) });
}

// Uses of a later fragment's name in fragments joined as the page joins them,
// against an allow-list of { using fragment: [names] }: findings as "file:line: message".
export function laterNameUses(parts, allowedUses = LATER_NAME_USES) {
  return fragmentRule(parts, 'no-later-name', noLaterName, { allowed: allowedUses });
}

// One of the rules above over the joined fragments; `options` gains the fragments' first lines.
function fragmentRule(parts, name, rule, options) {
  const unit = joined('fragments', parts.map(({ file, text }) => ({ file, text, line: 1 })));
  const fragments = unit.starts.map((st) => ({ name: path.basename(st.file), line: st.line }));
  const linter = new Linter({ configType: 'flat' });
  const messages = linter.verify(unit.text, [{
    languageOptions: { ecmaVersion: 2022, sourceType: 'script' },
    plugins: { quorix: { rules: { [name]: rule } } },
    rules: { [`quorix/${name}`]: ['error', { fragments, ...options }] },
  }]);
  return messages.map((m) => `${unit.where(m.line || 1)}: ${m.message}${m.ruleId ? ` (${m.ruleId})` : ''}`);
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
  const fragments = pageScriptFragments();
  for (const f of [...foreignLetWrites(fragments), ...laterNameUses(fragments)]) findings.add(f);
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
