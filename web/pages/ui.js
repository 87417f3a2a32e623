// Small DOM helpers: every text goes in as text, never as markup.

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'class') e.className = v;
    else if (k === 'value') e.value = v;
    else if (k === 'checked') e.checked = !!v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// What a device said, word for word, goes to the page's device log; the
// status line says what it means.
const PLAIN = [
  [/Incorrect ID\/Pwd\.?\s*Times:\s*(\d+)/i, (m) => `wrong user name or password (failed attempts in a row: ${m[1]})`],
  [/Incorrect ID\/Pwd/i, () => 'wrong user name or password'],
  [/re-?boot/i, () => 'the device is restarting'],
  [/fail to delete directory/i, () => 'the device could not remove the folder (is it empty?)'],
];

export function plainWords(text) {
  for (const [re, say] of PLAIN) {
    const m = re.exec(text);
    if (m) return say(m);
  }
  return 'the device refused';
}

// Appends a device's own text to the device log box of the page, if it has one.
export function deviceSays(text) {
  const box = document.getElementById('device-log');
  if (!box) return;
  box.hidden = false;
  const list = box.querySelector('ol');
  const time = new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  list.append(el('li', {}, el('time', {}, time), ' ', el('q', {}, text)));
  while (list.children.length > 50) list.firstElementChild.remove();
}

// A line that says how the last action went: ok, or in plain words what went
// wrong (a device's own text also goes to the device log).
export function statusLine(id) {
  const line = el('p', { id, class: 'status', role: 'status' });
  return {
    node: line,
    ok(text) { line.className = 'status ok'; line.textContent = text; },
    busy(text) { line.className = 'status busy'; line.textContent = text; },
    error(err) {
      line.className = 'status error';
      const text = err instanceof Error ? err.message : String(err);
      if (err && err.fromDevice) {
        deviceSays(text);
        line.textContent = `${plainWords(text)} — the device's words are in its log below`;
      } else {
        line.textContent = text;
      }
    },
    // Puts the line right after what was used, where the eye is.
    near(node) {
      const host = node && (node.closest('.card') || node.closest('table'));
      if (host && host.nextSibling !== line) host.after(line);
    },
  };
}

// A button that asks first (question: a text, or a function giving one): the first click names what will be lost and
// arms it, a second click within a few seconds does it, Cancel or the wait
// disarms it.
export function askFirst(button, question, run) {
  const label = button.textContent;
  let timer = null;
  const cancel = el('button', { type: 'button', class: 'cancel', hidden: true }, 'Cancel');
  const disarm = () => {
    clearTimeout(timer);
    button.textContent = label;
    button.classList.remove('armed');
    button.removeAttribute('aria-describedby');
    cancel.hidden = true;
  };
  cancel.addEventListener('click', disarm);
  button.addEventListener('click', () => {
    if (!button.classList.contains('armed')) {
      // A question of null: nothing to lose yet (run says why nothing happens).
      const q = typeof question === 'function' ? question() : question;
      if (q === null) { run(); return; }
      button.textContent = `${q} Click again to confirm`;
      button.classList.add('armed');
      cancel.hidden = false;
      timer = setTimeout(disarm, 8000);
      return;
    }
    disarm();
    run();
  });
  button.after(cancel);
  return cancel;
}

// Runs an action with its button disabled, reporting to status.
export async function act(button, status, busyText, fn) {
  if (button) button.disabled = true;
  if (status.near) status.near(button);
  status.busy(busyText);
  try {
    const text = await fn();
    if (text !== undefined) status.ok(text);
  } catch (e) {
    status.error(e);
  } finally {
    if (button) button.disabled = false;
  }
}

// An empty list says so instead of showing bare headings.
export function table(headings, rows, empty = 'nothing to show') {
  const body = rows.length ? rows : el('tr', { class: 'empty' }, el('td', { colspan: headings.length }, empty));
  return el('table', {},
    el('thead', {}, el('tr', {}, headings.map((h) => el('th', {}, h)))),
    el('tbody', {}, body));
}

export function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}
