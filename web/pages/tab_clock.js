// Clock, time zone and host name.
import { dev } from './api.js';
import { el, field, statusLine, act } from './ui.js';

export async function clock(panel, ctx) {
  const status = statusLine('clock-status');
  panel.append(el('h2', {}, 'Clock, zone and host name'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'clock');
    status.ok('');
  } catch (e) { status.error(e); return; }

  const now = el('p', { id: 'clock-now', class: 'now' }, `system clock: ${data.time}`);
  const rtc = el('p', { id: 'clock-rtc', class: 'now' }, data.rtc ? `hardware clock: ${data.rtc}` : `hardware clock: ${data.rtc_error}`);
  const time = el('input', { id: 'clock-time', type: 'datetime-local', step: 1, value: data.time.replace(' ', 'T') });
  const setTime = el('button', { id: 'clock-set', type: 'submit' }, 'Set the clock');
  const sync = el('button', { id: 'clock-sync', type: 'button' }, 'System clock to hardware clock');
  const timeForm = el('form', { class: 'card' }, el('h3', {}, 'Clock'), now, rtc, field('New time', time), setTime, sync);
  timeForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(setTime, status, 'setting the clock…', async () => {
      let t = time.value;
      if (t.length === 16) t += ':00';
      const r = await dev.change(ctx.device, 'time.set', { time: t });
      now.textContent = `system clock: ${r.time}`;
      return `the device's clock reads ${r.time}`;
    });
  });
  sync.addEventListener('click', () => act(sync, status, 'writing the hardware clock…', async () => {
    const r = await dev.change(ctx.device, 'rtc.sync');
    rtc.textContent = `hardware clock: ${r.rtc}`;
    return `hardware clock set: ${r.rtc}`;
  }));

  const zone = el('select', { id: 'clock-zone' }, data.zones.map((z) =>
    el('option', { value: z.bias, selected: z.name === data.zone }, `${z.bias} ${z.name}`)));
  const setZone = el('button', { id: 'clock-zone-set', type: 'submit' }, 'Set the zone');
  const zoneForm = el('form', { class: 'card' }, el('h3', {}, 'Time zone'),
    el('p', { class: 'now', id: 'clock-zone-now' }, `now: ${data.zone || '—'}`), field('Zone', zone), setZone);
  zoneForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(setZone, status, 'setting the zone…', async () => {
      await dev.change(ctx.device, 'zone.set', { bias: zone.value });
      return `zone set to ${zone.value}`;
    });
  });

  const host = el('input', { id: 'clock-hostname', value: data.hostname, maxlength: 63 });
  const setHost = el('button', { id: 'clock-hostname-set', type: 'submit' }, 'Set the host name');
  const hostForm = el('form', { class: 'card' }, el('h3', {}, 'Host name'), field('Host name', host), setHost);
  hostForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(setHost, status, 'setting the host name…', async () => {
      const r = await dev.change(ctx.device, 'hostname.set', { name: host.value.trim() });
      return `host name is now ${r.hostname}`;
    });
  });
  panel.append(timeForm, zoneForm, hostForm);
}
