// The fleet page: every device in one table, kept current by the server's
// event stream, sortable by any column and filtered as you type. Rows are
// kept by device and changed in place, so a thousand devices reporting every
// few seconds cost a few cell updates, not a new table.
import { el } from './ui.js';

const devices = new Map();  // id -> row data
const rowsById = new Map(); // id -> <tr>
let sortKey = 'id';
let sortUp = true;
let filter = '';
let siteFilter = '';  // one site's rows only; '' for all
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

const columns = [
  ['site', (d) => d.site || '—'],
  ['id', (d) => el('a', { href: `device.html?d=${encodeURIComponent(d.id)}` }, d.id)],
  ['model', (d) => d.model || '—'],
  ['version', (d) => d.version || '—'],
  ['hostname', (d) => d.hostname || '—'],
  ['mac', (d) => d.mac || '—'],
  ['groups', (d) => (d.groups || []).join(', ') || '—'],
  ['last_report_ms', reportText],
  ['online', stateText],
];

function fillRow(tr, d) {
  tr.className = d.online ? 'online' : d.gateway_unreachable ? 'offline unreachable' : 'offline';
  tr.dataset.id = d.id;
  columns.forEach(([key, render], i) => {
    const td = tr.children[i];
    const v = render(d);
    td.replaceChildren(v instanceof Node ? v : document.createTextNode(v));
    td.dataset.key = key;
  });
}

function rowOf(d) {
  let tr = rowsById.get(d.id);
  if (!tr) {
    tr = el('tr', {}, columns.map(() => el('td')));
    rowsById.set(d.id, tr);
  }
  return tr;
}

function matches(d) {
  if (siteFilter && (d.site || '') !== siteFilter) return false;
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
    tbody.replaceChildren(frag);
    summary.textContent = `${shown.length} of ${devices.size} devices`;
  }
  const online = [...devices.values()].filter((d) => d.online).length;
  summary.dataset.online = online;
  document.body.dataset.rows = tbody.children.length;
  updateOpenList();
}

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

function updateOpenList() {
  const select = document.getElementById('open-device-id');
  if (select.options.length === devices.size) return;
  const ids = [...devices.keys()].sort(collator.compare);
  select.replaceChildren(...ids.map((id) => el('option', { value: id }, id)));
}

document.getElementById('open-device').addEventListener('submit', (e) => {
  e.preventDefault();
  const id = document.getElementById('open-device-id').value;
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
