// The rollouts page: a new rollout (image, selection, waves; a dry run lists
// the waves before anything is sent), the rollouts kept in ovekweb's data
// folder, and one rollout followed live: a bar per wave, a row per device,
// and the device's own lines when it failed.
import { get, post, sendBytes } from './api.js';
import { el } from './ui.js';

const $ = (id) => document.getElementById(id);
const STATES = ['ok', 'run', 'failed', 'skipped', 'pending'];
let uploaded = null;   // {file, image, version}: the image kept by ovekweb
let chosen = null;     // the rollout shown
let timer = null;

function status(id, kind, text) {
  const p = $(id);
  p.className = `status ${kind}`;
  p.textContent = text;
}

function form() {
  const v = (id) => $(id).value.trim();
  return {
    image: uploaded ? uploaded.image : '',
    select: v('select').split(/\s+/).filter((s) => s),
    canary: v('canary'), wave: v('wave'), success: v('success'), max_fail: v('max_fail'),
    parallel: v('parallel'), retries: v('retries'),
  };
}

// The image goes to ovekweb once per chosen file.
async function upload() {
  const f = $('image').files[0];
  if (!f) throw new Error('choose a firmware image first');
  if (uploaded && uploaded.file === f) return;
  status('create-status', 'busy', `Sending ${f.name} to ovekweb…`);
  const r = await sendBytes(`/api/rollouts/image?name=${encodeURIComponent(f.name)}`, f, (done, size) =>
    status('create-status', 'busy', `Sending ${f.name} to ovekweb: ${Math.floor((done * 100) / size)}%`));
  uploaded = { file: f, image: r.image, version: r.version };
}

function device(d) {
  const what = [d.model, d.version && `version ${d.version}`, d.hostname].filter((x) => x).join(', ');
  return el('li', {}, el('code', {}, d.id), what);
}

function showPlan(p) {
  $('plan').hidden = false;
  $('plan-title').textContent = `Dry run: ${p.devices} device${p.devices === 1 ? '' : 's'} in ${p.waves.length} wave${p.waves.length === 1 ? '' : 's'} to version ${p.version}` +
    (p.skipped.length ? `, ${p.skipped.length} skipped` : '');
  $('plan-waves').replaceChildren(...p.waves.map((w) =>
    el('li', {}, el('b', {}, `Wave ${w.number}${w.canary ? ' (canary)' : ''}: ${w.size} device${w.size === 1 ? '' : 's'}`),
      el('ul', {}, w.devices.map(device)))));
  $('plan-skipped').replaceChildren(...p.skipped.map((d) => el('li', {}, 'Skipped ', el('code', {}, d.id), d.why)));
  $('start').disabled = p.devices === 0;
}

$('create').addEventListener('submit', async (e) => {
  e.preventDefault();
  try {
    await upload();
    const p = await post('/api/rollouts', { ...form(), dry_run: true });
    showPlan(p);
    status('create-status', 'ok', 'Nothing has been sent to any device. Check the waves, then start the rollout.');
  } catch (err) {
    status('create-status', 'error', err.message);
  }
});

$('start').addEventListener('click', async () => {
  const password = $('password').value;
  if (!password) return status('create-status', 'error', "the devices' password is needed to start");
  try {
    await upload();
    const r = await post('/api/rollouts', { ...form(), user: $('user').value.trim(), password });
    $('password').value = '';
    $('plan').hidden = true;
    status('create-status', 'ok', `Rollout ${r.id} started.`);
    choose(r.id);
    list();
  } catch (err) {
    status('create-status', 'error', err.message);
  }
});

// A wave's devices by state, as segments of its bar.
function bar(c, size) {
  const n = { ok: c.succeeded + c.current, run: c.active + c.flashing, failed: c.failed, skipped: c.skipped, pending: c.pending };
  const segs = STATES.filter((s) => n[s] > 0).map((s) =>
    el('span', { class: `s-${s}`, style: null, title: `${n[s]} ${s}`, 'data-n': n[s], 'data-state': s }));
  const b = el('div', { class: 'bar', role: 'img', 'aria-label': STATES.map((s) => `${n[s]} ${s}`).join(', ') }, segs);
  // Widths are set as properties: the page's policy allows no inline style attributes.
  for (const s of b.children) s.style.width = `${(Number(s.dataset.n) * 100) / Math.max(size, 1)}%`;
  return { node: b, n };
}

// What a rollout is doing, as its list row and its badge say it.
const stateOf = (r) => (r.running ? 'running'
  : r.running_elsewhere ? `running in ${r.read_only ? 'ovekctl' : 'another program'}`
    : r.paused ? 'paused' : r.interrupted ? 'interrupted' : r.state) + (r.read_only ? ' (ovekctl)' : '');

function render(r) {
  $('detail').hidden = false;
  $('detail-title').textContent = `Rollout ${r.id}: ${r.image} to version ${r.version}`;
  const shown = stateOf(r);
  const badge = $('detail-state');
  badge.className = `badge ${r.running || r.running_elsewhere ? 'running' : r.state}`;
  badge.textContent = shown + (r.reason && !r.running ? `: ${r.reason}` : '');
  const c = r.counts;
  $('detail-facts').textContent = `${c.succeeded + c.current} upgraded, ${c.failed} failed, ${c.skipped} skipped, ` +
    `${c.active + c.flashing} in flight, ${c.pending} pending · canary ${r.policy.canary}, wave ${r.policy.wave}, ` +
    `success ${r.policy.success}, max. failed ${r.policy.max_fail}, parallel ${r.policy.parallel}, retries ${r.policy.retries}` +
    (r.selection ? ` · ${r.selection}` : '') + ` · created ${r.created} UTC` +
    (r.read_only ? ` · started by ovekctl rollout (${r.source}): shown here, taken up with ovekctl rollout --resume ${r.id}` : '');
  $('pause').hidden = !r.running;
  $('abort').hidden = !r.running;
  $('resume').hidden = !r.can_resume;
  $('resume-password').hidden = !(r.can_resume && r.needs_password);

  $('wave-bars').replaceChildren(...r.waves.map((w) => {
    const { node, n } = bar(w.counts, w.size);
    return el('div', { class: 'wave', 'data-wave': w.number },
      el('span', {}, `Wave ${w.number}${w.number === 1 && r.policy.canary > 0 ? ' (canary)' : ''}`), node,
      el('span', { class: 'summary' }, `${n.ok}/${w.size} upgraded${n.failed ? `, ${n.failed} failed` : ''} · ${w.state}`));
  }));

  const rows = [];
  for (const d of r.devices) {
    const version = d.version_after ? `${d.version_before || '?'} → ${d.version_after}` : (d.version_before || d.version || '');
    rows.push(el('tr', { class: `st-${d.state}`, 'data-device': d.id },
      el('td', {}, d.id, d.hostname ? el('div', { class: 'summary' }, `${d.hostname} · ${d.model}`) : null),
      el('td', {}, d.wave === null ? '–' : String(d.wave)),
      el('td', { class: 'state' }, d.state),
      el('td', {}, String(d.attempts)),
      el('td', {}, version),
      el('td', {}, d.reason)));
    // A failed device: what it said during its upgrade, word for word, and its steps.
    if (d.state === 'failed') {
      rows.push(el('tr', { class: 'lines', 'data-lines': d.id }, el('td', { colspan: 6 },
        el('b', {}, `What ${d.id} said`),
        d.lines.length ? el('ol', {}, d.lines.map((l) => el('li', {}, l))) : el('p', { class: 'note' }, 'no lines from the device'),
        d.transitions ? el('p', { class: 'summary' }, `Steps: ${d.transitions.join(' · ')}`) : null)));
    }
  }
  $('device-rows').replaceChildren(...rows);
}

async function refresh() {
  if (chosen === null) return;
  try {
    const r = await get(`/api/rollouts/${chosen}`);
    render(r);
    $('live').className = 'live on';
    $('live').textContent = r.running ? 'live' : 'up to date';
    clearTimeout(timer);
    timer = setTimeout(refresh, r.running || r.running_elsewhere ? 1000 : 5000);
    if (!r.running) list();
  } catch (err) {
    $('live').className = 'live off';
    $('live').textContent = err.message;
    timer = setTimeout(refresh, 3000);
  }
}

function choose(id) {
  chosen = id;
  history.replaceState(null, '', `?r=${id}`);
  for (const tr of $('rollout-rows').children) tr.classList.toggle('chosen', tr.dataset.id === String(id));
  refresh();
}

async function list() {
  const l = await get('/api/rollouts');
  $('off').hidden = l.enabled;
  $('create').hidden = !l.enabled;
  if (!l.rollouts.length) {
    $('rollout-rows').replaceChildren(el('tr', { class: 'empty' }, el('td', { colspan: 6 }, 'No rollouts yet.')));
    return;
  }
  $('rollout-rows').replaceChildren(...l.rollouts.map((r) => {
    const c = r.counts;
    const state = stateOf(r);
    return el('tr', { 'data-id': r.id, class: r.id === chosen ? 'chosen' : null, onclick: () => choose(r.id) },
      el('td', {}, String(r.id)), el('td', {}, r.updated), el('td', {}, r.image), el('td', {}, r.version),
      el('td', {}, state + (r.reason && !r.running ? `: ${r.reason}` : '')),
      el('td', {}, `${c.succeeded + c.current} upgraded, ${c.failed} failed, ${c.skipped} skipped`));
  }));
}

async function act(name, body = {}) {
  try {
    await post(`/api/rollouts/${chosen}/${name}`, body);
    status('detail-status', 'ok', name === 'pause' ? 'Pausing: the devices in flight end, nothing more starts.'
      : name === 'abort' ? 'Aborting: the devices in flight end, nothing more starts.' : 'Resumed.');
    refresh();
  } catch (err) {
    status('detail-status', 'error', err.message);
  }
}
$('pause').addEventListener('click', () => act('pause'));
$('abort').addEventListener('click', () => act('abort'));
$('resume').addEventListener('click', () => {
  const pw = $('resume-pw').value;
  $('resume-pw').value = '';
  act('resume', pw ? { user: $('user').value.trim(), password: pw } : {});
});

list().then(() => {
  const r = new URLSearchParams(location.search).get('r');
  if (r && /^\d+$/.test(r)) choose(Number(r));
  else $('live').textContent = '';
}).catch((err) => status('create-status', 'error', err.message));
