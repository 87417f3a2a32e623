// The device's system page, and its restart.
import { dev, get, post, followJob } from './api.js';
import { el, statusLine, act, table } from './ui.js';

// meminfo's "NAME: N kB" lines, by name, in kilobytes.
function meminfo(rows) {
  const kb = {};
  const line = /^\s*([A-Za-z_()0-9]+):?\s*(\d+)\s*kB\s*$/;
  for (const [k, v] of rows) {
    const m = line.exec(v) || line.exec(`${k} ${v}`);
    if (m) kb[m[1]] = Number(m[2]);
  }
  return kb;
}

const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;

// Used and free as one bar; the parts' widths are set through the CSSOM, which the policy allows.
function memoryBar(kb) {
  const total = kb.MemTotal;
  const free = kb.MemAvailable ?? (kb.MemFree + (kb.Buffers || 0) + (kb.Cached || 0));
  const used = Math.max(0, total - free);
  const pct = Math.round((used * 100) / total);
  const usedPart = el('span', { class: 'used' });
  const freePart = el('span', { class: 'free' });
  usedPart.style.width = `${pct}%`;
  freePart.style.width = `${100 - pct}%`;
  return el('figure', { class: 'card memory', id: 'system-memory' },
    el('h3', {}, 'Memory'),
    el('div', { class: 'bar', role: 'img', 'aria-label': `memory ${pct}% used` }, usedPart, freePart),
    el('figcaption', {}, el('span', { class: 'key used' }, `used ${mib(used)} (${pct}%)`), ' ',
      el('span', { class: 'key free' }, `free ${mib(free)}`), ' ', `of ${mib(total)}`));
}

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

// The device's clock and memory reports over time, live: memory and /home
// used, from the reports ovekweb keeps for the device's fleet row.
async function reportCharts(panel, ctx) {
  const box = el('section', { class: 'card charts', id: 'system-charts' }, el('h3', {}, 'Reports over time'));
  panel.append(box);
  let Chart;
  try {
    ({ Chart } = await import('/vendor/chart.mjs').then(async (m) => {
      m.Chart.register(...m.registerables);
      return m;
    }));
  } catch (e) {
    box.append(el('p', { class: 'status error' }, 'no charts: ovekweb serves no chart library (install Debian\'s libjs-chart.js)'));
    return;
  }
  const note = el('p', { class: 'now', id: 'system-charts-note' }, '');
  const canvases = ['memory', 'disk'].map((k) => el('canvas', { id: `chart-${k}`, 'aria-label': `${k} over time`, role: 'img' }));
  box.append(note, el('div', { class: 'chart' }, canvases[0]), el('div', { class: 'chart' }, canvases[1]));
  const make = (canvas, label, color) => new Chart(canvas, {
    type: 'line',
    data: { labels: [], datasets: [{ label, data: [], borderColor: color, backgroundColor: `${color}33`, fill: true, pointRadius: 0, tension: 0.2 }] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      scales: { y: { beginAtZero: true, title: { display: true, text: 'MiB' } }, x: { ticks: { maxTicksLimit: 8 } } },
      plugins: { legend: { display: true } },
    },
  });
  const charts = [make(canvases[0], 'memory used (MiB)', '#1f5fbf'), make(canvases[1], '/home used (MiB)', '#b36b00')];
  const draw = async () => {
    if (!box.isConnected) return false;
    let h;
    try { h = await get('/api/fleet/history', { device: ctx.device }); } catch (e) { note.textContent = e.message; return true; }
    const labels = h.samples.map(([ms]) => timeFormat.format(ms));
    const series = [h.samples.map(([, mf, mt]) => +((mt - mf) / 1024).toFixed(1)),
      h.samples.map(([, , , df, dt]) => +((dt - df) / 1024).toFixed(1))];
    charts.forEach((c, i) => { c.data.labels = labels; c.data.datasets[0].data = series[i]; c.update('none'); });
    box.dataset.samples = h.samples.length;
    note.textContent = h.samples.length ? `${h.samples.length} reports, the last at ${labels[labels.length - 1]}; a new one every 5 s`
      : 'no report from the device yet';
    return true;
  };
  const tick = async () => { if (await draw()) setTimeout(tick, 5000); };
  tick();
}

export async function system(panel, ctx) {
  const status = statusLine('system-status');
  const refresh = el('button', { type: 'button', id: 'system-refresh', onclick: () => ctx.reopen() }, 'Refresh');
  panel.append(el('div', { class: 'heading' }, el('h2', {}, 'System'), refresh), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'system');
    status.ok('');
  } catch (e) { status.error(e); return; }
  const kb = meminfo(data.rows);
  // The page comes in sections, each named on its first row: the memory
  // section's lines (meminfo's, "NAME: N [kB]") become the bar, and stay
  // readable folded away.
  let section = '';
  const memRows = new Set();
  for (const r of data.rows) {
    if (r[0].trim()) section = r[0];
    if (/memory/i.test(section) || /^\s*[\w()]+:\s*\d+(\s*kB)?\s*$/.test(r[1])) memRows.add(r);
  }
  const isMem = (r) => memRows.has(r);
  if (kb.MemTotal) panel.append(memoryBar(kb));
  const other = data.rows.filter((r) => !isMem(r));
  if (other.length) panel.append(table(['Item', 'Value'], other.map(([k, v]) => el('tr', {}, el('th', {}, k), el('td', {}, v)))));
  const mem = data.rows.filter(isMem);
  if (mem.length) {
    panel.append(el('details', { class: 'card', id: 'system-meminfo' }, el('summary', {}, `All ${mem.length} memory figures`),
      table(['', ''], mem.map(([k, v]) => el('tr', {}, el('th', {}, k), el('td', {}, v))))));
  }
  await reportCharts(panel, ctx);
}

export async function reboot(panel, ctx) {
  const status = statusLine('reboot-status');
  const go = el('button', { type: 'button', id: 'reboot-go', class: 'danger' }, 'Reboot the device');
  let armed = false;
  go.addEventListener('click', () => {
    if (!armed) {
      armed = true;
      go.textContent = 'Click again to reboot';
      return;
    }
    armed = false;
    go.textContent = 'Reboot the device';
    act(go, status, 'asking the device to restart…', async () => {
      const { job } = await post('/api/dev/reboot', { device: ctx.device });
      const r = await followJob(job, (e) => {
        if (e.type === 'restarting') status.busy('the device restarts; waiting for it to come back…');
      });
      return `the device is back after ${r.seconds.toFixed(1)} s`;
    });
  });
  panel.append(el('h2', {}, 'Reboot'), el('p', {}, 'The device restarts three seconds after it confirms; this page waits until it answers again.'), go, status.node);
}
