// Page utilities: escaping for markup templates, the one generic dialog, toasts.

// Anything an operator or the server can influence passes through esc wherever it
// is interpolated into markup; quotes are escaped too so attributes are safe.
// The ampersand goes first so nothing is escaped twice.
function esc(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// The one element helper: a node with its class, its text and its tooltip, all
// set as text, never as markup.
function el(tag, className, text, title) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (title !== undefined) node.title = title;
  return node;
}

// The stand-in for the rows a windowed list does not draw: `node` (made when
// missing) at `px` high, its style written only when the height changes.
function sizedSpacer(node, className, px) {
  const spacer = node || el('div', className);
  if (!node) spacer.setAttribute('aria-hidden', 'true');
  const h = `${Math.round(px)}px`;
  if (spacer.style.height !== h) spacer.style.height = h;
  return spacer;
}

// Two lists (or a missing one) hold the same items, each compared with ===.
function sameItems(a, b) {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// Wires a control by id; a page without that control works unchanged.
function wire(id, type, fn) {
  const node = document.getElementById(id);
  if (node) node.addEventListener(type, fn);
}

// What a failure says, for log lines and messages: an error's message, else the
// thrown value as text.
function errorText(err) {
  if (err && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return err === undefined || err === null ? 'unknown error' : String(err);
}

// Painting that follows push-to-talk, the shell and room events waits for the
// next frame: the gate and the microphone change first, a burst of events paints
// once, and nothing paints while the window is not drawn at all. A job is a
// function; asking for it twice before the frame runs it once.
const paintJobs = new Set();
let paintFrame = 0;

function paintSoon(job) {
  paintJobs.add(job);
  if (!paintFrame) paintFrame = requestAnimationFrame(runPaintJobs);
}

function runPaintJobs() {
  paintFrame = 0;
  const jobs = Array.from(paintJobs);
  paintJobs.clear();
  for (const job of jobs) {
    try {
      job();
    } catch (e) {
      console.warn('[quorix] a repaint failed', e && e.message);
    }
  }
}

const MODAL_FOCUS_MS = 20;
const TOAST_LIFE_MS = 30000;

// One request shows at a time; a request raised while one is open waits its turn,
// so a confirmation is never lost behind another.
const modalQueue = [];
let modalBusy = false;

// What CANCEL answers for a dialog of these options.
function modalCancelAnswer(opts) {
  return opts.withInput || (Array.isArray(opts.choices) && opts.choices.length > 0) ? null : false;
}

// A dialog belongs to the session it was asked in (the current one, unless a
// job names its own as `session`): when that session ends, the dialog closes,
// or leaves the queue, answering as CANCEL would. One asked for a session that
// has already ended answers so at once and never shows.
function showModal(options) {
  const opts = options || {};
  const owner = opts.session || session;
  return new Promise((resolve) => {
    if (owner.ended) {
      resolve(modalCancelAnswer(opts));
      return;
    }
    const entry = { options: opts, resolve, close: null };
    const cancel = () => {
      if (entry.close) {
        entry.close(modalCancelAnswer(opts));
        return;
      }
      const at = modalQueue.indexOf(entry);
      if (at >= 0) modalQueue.splice(at, 1);
      resolve(modalCancelAnswer(opts));
    };
    entry.done = () => owner.dialogs.delete(cancel);
    owner.dialogs.add(cancel);
    modalQueue.push(entry);
    if (!modalBusy) modalNext();
  });
}

function modalNext() {
  const next = modalQueue.shift();
  if (!next) {
    modalBusy = false;
    return;
  }
  modalBusy = true;
  next.close = modalOpen(next.options, (answer) => {
    next.done();
    next.resolve(answer);
    modalNext();
  });
}

// Shows the dialog; answers the function that closes it with a given answer.
function modalOpen(opts, done) {
  const overlay = document.getElementById('modalOverlay');
  const title = document.getElementById('modalTitle');
  const body = document.getElementById('modalBody');
  const input = document.getElementById('modalInput');
  const select = document.getElementById('modalSelect');
  const help = document.getElementById('modalHelp');
  const ok = document.getElementById('modalOk');
  const cancel = document.getElementById('modalCancel');

  const choices = Array.isArray(opts.choices) ? opts.choices : [];
  const withChoices = choices.length > 0;
  const withInput = !!opts.withInput;

  title.textContent = opts.title === undefined || opts.title === null ? '' : String(opts.title);
  const bodyText = opts.body === undefined || opts.body === null ? '' : String(opts.body);
  body.textContent = bodyText;
  body.hidden = bodyText === '';
  body.classList.toggle('warn', !!opts.warn);

  input.type = opts.password ? 'password' : 'text';
  if (Number.isFinite(opts.maxLength) && opts.maxLength >= 0) input.maxLength = opts.maxLength;
  else input.removeAttribute('maxlength');
  input.value = withInput && opts.inputValue !== undefined && opts.inputValue !== null ? String(opts.inputValue) : '';
  input.hidden = !withInput;

  select.textContent = '';
  const showHelp = () => {
    const picked = choices.find((c) => String(c.value) === select.value);
    const text = picked && picked.help ? String(picked.help) : '';
    help.textContent = text;
    help.hidden = text === '';
  };
  if (withChoices) {
    for (const choice of choices) {
      const option = document.createElement('option');
      option.value = String(choice.value);
      option.textContent = String(choice.label || choice.value);
      select.appendChild(option);
    }
    const initial = opts.choiceValue !== undefined ? String(opts.choiceValue) : String(choices[0].value);
    select.value = initial;
    if (select.value !== initial) select.selectedIndex = 0;
    showHelp();
  } else {
    help.textContent = '';
    help.hidden = true;
  }
  select.hidden = !withChoices;

  ok.textContent = opts.okLabel === undefined || opts.okLabel === null ? 'OK' : String(opts.okLabel);
  ok.classList.add('primary');
  ok.classList.toggle('danger', !!opts.danger);
  const cancelLabel = opts.cancelLabel === undefined || opts.cancelLabel === null ? 'CANCEL' : String(opts.cancelLabel);
  cancel.textContent = cancelLabel;
  cancel.hidden = cancelLabel === '';

  let closed = false;
  let focusTimer = null;
  const answerYes = () => (withChoices ? select.value : withInput ? input.value : true);
  const answerNo = () => (withInput || withChoices ? null : false);
  const close = (answer) => {
    if (closed) return;
    closed = true;
    clearTimeout(focusTimer);
    overlay.hidden = true;
    // Nothing typed (a passphrase included) stays in the document after the answer.
    input.value = '';
    input.type = 'text';
    ok.removeEventListener('click', onOk);
    cancel.removeEventListener('click', onCancel);
    input.removeEventListener('keydown', onKey);
    select.removeEventListener('keydown', onKey);
    select.removeEventListener('change', showHelp);
    done(answer);
  };
  const onOk = () => close(answerYes());
  const onCancel = () => close(answerNo());
  const onKey = (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      close(answerYes());
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      close(answerNo());
    }
  };
  ok.addEventListener('click', onOk);
  cancel.addEventListener('click', onCancel);
  input.addEventListener('keydown', onKey);
  select.addEventListener('keydown', onKey);
  select.addEventListener('change', showHelp);

  overlay.hidden = false;
  focusTimer = setTimeout(() => {
    if (closed) return;
    if (withChoices) select.focus();
    else if (withInput) {
      input.focus();
      input.select();
    }
  }, MODAL_FOCUS_MS);
  return close;
}

// `owner`: the session a job asks for, when it is not the current one.
function customPrompt(title, defaultText, maxLength, owner) {
  return showModal({ title, withInput: true, inputValue: defaultText, maxLength, session: owner });
}

function customConfirm(title, body, owner) {
  return showModal({ title, body, okLabel: 'CONFIRM', danger: true, session: owner });
}

function customAlert(title, body, owner) {
  return showModal({ title, body, cancelLabel: '', session: owner }).then(() => undefined);
}

function showToast(title, body, onClick) {
  const stack = document.getElementById('toasts');
  if (!stack) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'toast-close';
  close.textContent = '✕';
  const head = document.createElement('div');
  head.className = 'toast-title';
  head.textContent = title === undefined || title === null ? '' : String(title);
  const text = document.createElement('div');
  text.className = 'toast-body';
  text.textContent = body === undefined || body === null ? '' : String(body);
  toast.append(close, head, text);

  let timer = null;
  const remove = () => {
    clearTimeout(timer);
    toast.remove();
  };
  close.addEventListener('click', (ev) => {
    ev.stopPropagation();
    remove();
  });
  if (typeof onClick === 'function') {
    toast.classList.add('clickable');
    toast.addEventListener('click', () => {
      remove();
      onClick();
    });
  }
  stack.appendChild(toast);
  timer = setTimeout(remove, TOAST_LIFE_MS);
  return toast;
}

// Sign-out: a toast can name an operator or a request of the session that ended.
function clearToasts() {
  const stack = document.getElementById('toasts');
  if (stack) stack.replaceChildren();
}
