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

// A line that says how the last action went: ok or the error's own text.
export function statusLine(id) {
  const line = el('p', { id, class: 'status', role: 'status' });
  return {
    node: line,
    ok(text) { line.className = 'status ok'; line.textContent = text; },
    busy(text) { line.className = 'status busy'; line.textContent = text; },
    error(err) { line.className = 'status error'; line.textContent = err instanceof Error ? err.message : String(err); },
  };
}

// Runs an action with its button disabled, reporting to status.
export async function act(button, status, busyText, fn) {
  if (button) button.disabled = true;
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

export function table(headings, rows) {
  return el('table', {},
    el('thead', {}, el('tr', {}, headings.map((h) => el('th', {}, h)))),
    el('tbody', {}, rows));
}

export function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}
