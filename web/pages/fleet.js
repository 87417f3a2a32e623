// The fleet page: every device in one table, kept current by the server's
// event stream, sortable by any column and filtered as you type. Rows are
// kept by device and changed in place, so a thousand devices reporting every
// few seconds cost a few cell updates, not a new table.
import { el } from './ui.js';
import { session } from './api.js';

const devices = new Map();  // id -> row data
const rowsById = new Map(); // id -> <tr>
let sortKey = 'id';
let sortUp = true;
let filter = '';
let siteFilter = '';  // one site's rows only; '' for all
// A summary tile that was clicked narrows the table as the filter does: {kind, value} or null.
let facet = null;
let silentMinutes = 5;
let orderDirty = true;
let scheduled = false;
const changed = new Set();

// One collator and one time format for all rows: making them per call is what costs.
const collator = new Intl.Collator(undefined, { numeric: true });
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

const tbody = document.getElementById('fleet-rows');
const summary = document.getElementById('summary');
const live = document.getElementById('live');

// A report reads "TIME" "FREE/TOTAL HOMEFREE/HOMETOTAL BUFFERS/SHARED", in kilobytes.
const REPORT = /^"([^"]*)" "(\d+)\/(\d+) (\d+)\/(\d+) \d+\/\d+"$/;
const mib = (kb) => Math.round(Number(kb) / 1024);

function reportText(d) {
  if (!d.last_report_ms) return '—';
  const m = REPORT.exec(d.last_report);
  const what = m ? `memory ${mib(m[2])}/${mib(m[3])} MiB free, /home ${mib(m[4])}/${mib(m[5])} MiB free` : d.last_report;
  return `${timeFormat.format(d.last_report_ms)} · ${what}`;
}

// A gateway that cannot be reached tells nothing of its devices: not "offline".
const stateText = (d) => (d.online ? 'online' : d.gateway_unreachable ? 'gateway unreachable' : 'offline');

const sameMac = (d) => d.same_mac && d.same_mac.length;
// Each column: its key, the cell's text, and for a cell that is more than
// text, the node to show (built only when the text changed).
const columns = [
  ['site', (d) => d.site || '—'],
  ['id', (d) => d.id, (d) => el('a', { href: `device.html?d=${encodeURIComponent(d.id)}` }, d.id)],
  ['model', (d) => d.model || '—'],
  ['version', (d) => d.version || '—'],
  ['hostname', (d) => d.hostname || '—'],
  ['mac', (d) => (sameMac(d) ? `${d.mac} also ${d.same_mac.join(', ')}` : d.mac || '—'),
    (d) => (sameMac(d)
      ? el('span', { class: 'same-mac', title: `the same MAC as ${d.same_mac.join(', ')}` }, d.mac, el('small', {}, ` also ${d.same_mac.join(', ')}`))
      : null)],
  ['groups', (d) => (d.groups || []).join(', ') || '—'],
  ['last_report_ms', reportText],
  ['online', stateText],
];

// A new row is a copy of this one: one clone instead of ten elements made one by one.
const rowTemplate = el('tr', {}, columns.map(([key]) => el('td', { 'data-key': key })));

// Only cells whose text changed are written: a report changes one or two.
function fillRow(tr, d) {
  const cls = d.online ? 'online' : d.gateway_unreachable ? 'offline unreachable' : 'offline';
  if (tr.className !== cls) tr.className = cls;
  const cells = tr.children;
  for (let i = 0; i < columns.length; i += 1) {
    const [, text, node] = columns[i];
    const td = cells[i];
    const t = text(d);
    if (td.ovekText === t) continue;
    td.ovekText = t;
    const n = node && node(d);
    if (n) td.replaceChildren(n);
    else td.textContent = t;
  }
}

function rowOf(d) {
  let tr = rowsById.get(d.id);
  if (!tr) {
    tr = rowTemplate.cloneNode(true);
    tr.dataset.id = d.id;
    rowsById.set(d.id, tr);
  }
  return tr;
}

const silent = (d, now) => d.online && (!d.last_report_ms || now - d.last_report_ms > silentMinutes * 60000);

function inFacet(d, now = Date.now()) {
  if (!facet) return true;
  if (facet.kind === 'online') return d.online;
  if (facet.kind === 'offline') return !d.online;
  if (facet.kind === 'silent') return silent(d, now);
  return (d.version || '—') === facet.value;
}

function matches(d) {
  if (siteFilter && (d.site || '') !== siteFilter) return false;
  if (!inFacet(d)) return false;
  if (!filter) return true;
  const text = [d.site || '', d.id, d.model, d.version, d.hostname, d.mac, (d.groups || []).join(' '),
    stateText(d)].join(' ').toLowerCase();
  return text.includes(filter);
}

function compare(a, b) {
  let x = a[sortKey];
  let y = b[sortKey];
  if (Array.isArray(x)) { x = x.join(','); y = (y || []).join(','); }
  let c;
  if (typeof x === 'number' || typeof x === 'boolean') c = Number(x) - Number(y);
  else c = collator.compare(String(x ?? ''), String(y ?? ''));
  if (c === 0 && sortKey !== 'id') c = collator.compare(a.id, b.id);
  return sortUp ? c : -c;
}

function render() {
  scheduled = false;
  for (const id of changed) {
    const d = devices.get(id);
    if (d) fillRow(rowOf(d), d);
  }
  changed.clear();
  if (orderDirty) {
    orderDirty = false;
    const shown = [...devices.values()].filter(matches).sort(compare);
    const frag = document.createDocumentFragment();
    for (const d of shown) frag.append(rowOf(d));
    if (!shown.length) {
      frag.append(el('tr', { class: 'empty' }, el('td', { colspan: columns.length },
        devices.size ? 'no device matches the filter' : 'no devices yet: the gateway lists none')));
    }
    tbody.replaceChildren(frag);
    summary.textContent = `${shown.length} of ${devices.size} devices`;
    document.body.dataset.rows = shown.length;
  }
  renderSummary();
  if (openList.options.length !== devices.size) openListStale = true;
}

function setFacet(next) {
  const same = facet && next && facet.kind === next.kind && facet.value === next.value;
  facet = same ? null : next;
  for (const b of document.querySelectorAll('#fleet-summary .facet')) {
    const on = !!facet && b.dataset.facet === facet.kind && (b.dataset.version ?? null) === (facet.value ?? null);
    b.setAttribute('aria-pressed', String(on));
  }
  orderDirty = true;
  schedule();
}

// Counts for the tiles above the table; a version's bar is as long as its share of the fleet.
function renderSummary() {
  const now = Date.now();
  let on = 0;
  let quiet = 0;
  const versions = new Map();
  for (const d of devices.values()) {
    if (d.online) on += 1;
    if (silent(d, now)) quiet += 1;
    const v = d.version || '—';
    versions.set(v, (versions.get(v) || 0) + 1);
  }
  summary.dataset.online = on;
  document.querySelector('#facet-online b').textContent = on;
  document.querySelector('#facet-offline b').textContent = devices.size - on;
  document.querySelector('#facet-silent b').textContent = quiet;
  const bars = document.getElementById('version-bars');
  const key = [...versions].map(([v, n]) => `${v}=${n}`).join(';');
  if (bars.dataset.key === key) return;
  bars.dataset.key = key;
  const sorted = [...versions].sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]));
  bars.replaceChildren(...sorted.map(([v, n]) => {
    const fill = el('span', { class: 'fill' });
    fill.style.width = `${Math.max(2, Math.round((n * 100) / devices.size))}%`;
    const pressed = !!facet && facet.kind === 'version' && facet.value === v;
    return el('button', { type: 'button', class: 'facet version', 'data-facet': 'version', 'data-version': v,
      'aria-pressed': String(pressed), onclick: () => setFacet({ kind: 'version', value: v }) },
    el('span', { class: 'name' }, v), el('span', { class: 'track' }, fill), el('span', { class: 'count' }, String(n)));
  }));
}

for (const kind of ['online', 'offline', 'silent']) {
  document.getElementById(`facet-${kind}`).addEventListener('click', () => setFacet({ kind }));
}
document.getElementById('silent-minutes').addEventListener('input', (e) => {
  const n = Number(e.target.value);
  if (n >= 1) silentMinutes = n;
  if (facet && facet.kind === 'silent') orderDirty = true;
  schedule();
});
// Silence grows without any event: the count is looked at again every few seconds.
setInterval(() => { if (facet && facet.kind === 'silent') orderDirty = true; schedule(); }, 5000);

function schedule() {
  if (!scheduled) {
    scheduled = true;
    requestAnimationFrame(render);
  }
}

function put(d) {
  const old = devices.get(d.id);
  devices.set(d.id, d);
  changed.add(d.id);
  // Only a change of what decides a row's place or visibility reorders the table.
  if (!old || String(old[sortKey]) !== String(d[sortKey]) || matches(old) !== matches(d)) orderDirty = true;
  if (d.site && !sites.has(d.site)) {
    sites.add(d.site);
    updateSiteList();
  }
}

const sites = new Set();
const siteSelect = document.getElementById('site-filter');
function updateSiteList() {
  const names = [...sites].sort(collator.compare);
  siteSelect.replaceChildren(el('option', { value: '' }, 'All sites'), ...names.map((s) => el('option', { value: s }, s)));
  siteSelect.value = sites.has(siteFilter) ? siteFilter : '';
}
siteSelect.addEventListener('change', () => {
  siteFilter = siteSelect.value;
  orderDirty = true;
  schedule();
});

// The list of every device is made when it is reached for, not with every
// change of the fleet: ten thousand options cost as much as the table's rows.
const openList = document.getElementById('open-device-id');
let openListStale = true;
function fillOpenList() {
  if (!openListStale) return;
  openListStale = false;
  const keep = openList.value;
  const ids = [...devices.keys()].sort(collator.compare);
  openList.replaceChildren(...ids.map((id) => el('option', { value: id }, id)));
  if (keep && devices.has(keep)) openList.value = keep;
}
openList.addEventListener('pointerdown', fillOpenList);
openList.addEventListener('focus', fillOpenList);

document.getElementById('open-device').addEventListener('submit', (e) => {
  e.preventDefault();
  const id = openList.value;
  if (id) location.href = `device.html?d=${encodeURIComponent(id)}`;
});

document.getElementById('filter').addEventListener('input', (e) => {
  filter = e.target.value.trim().toLowerCase();
  orderDirty = true;
  schedule();
});

for (const th of document.querySelectorAll('#fleet th')) {
  th.addEventListener('click', () => {
    const key = th.dataset.key;
    if (key === sortKey) sortUp = !sortUp;
    else { sortKey = key; sortUp = true; }
    for (const other of document.querySelectorAll('#fleet th')) other.removeAttribute('aria-sort');
    th.setAttribute('aria-sort', sortUp ? 'ascending' : 'descending');
    orderDirty = true;
    schedule();
  });
}

// The stream belongs to the browser's session (ovekweb bounds the streams of each).
await session();
const events = new EventSource('/api/fleet/events');
events.addEventListener('reset', (e) => {
  devices.clear();
  for (const d of JSON.parse(e.data)) put(d);
  orderDirty = true;
  schedule();
  if (!performance.getEntriesByName('fleet-full').length) performance.mark('fleet-full');
});
events.addEventListener('rows', (e) => {
  const body = JSON.parse(e.data);
  for (const d of body.rows) put(d);
  for (const id of body.removed) {
    devices.delete(id);
    rowsById.delete(id);
    orderDirty = true;
  }
  schedule();
});
events.onopen = () => { live.textContent = 'live'; live.className = 'live on'; };
events.onerror = () => { live.textContent = 'reconnecting…'; live.className = 'live off'; };
