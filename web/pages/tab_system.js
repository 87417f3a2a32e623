// The device's system page, and its restart.
import { dev, post, followJob } from './api.js';
import { el, statusLine, act, table } from './ui.js';

export async function system(panel, ctx) {
  const status = statusLine('system-status');
  const refresh = el('button', { type: 'button', id: 'system-refresh', onclick: () => ctx.reopen() }, 'Refresh');
  panel.append(el('h2', {}, 'System'), refresh, status.node);
  try {
    status.busy('reading…');
    const data = await dev.read(ctx.device, 'system');
    status.ok('');
    panel.append(table(['', ''], data.rows.map(([k, v]) => el('tr', {}, el('th', {}, k), el('td', {}, v)))));
  } catch (e) { status.error(e); }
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
