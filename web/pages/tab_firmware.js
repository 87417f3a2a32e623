// Firmware upgrade: the image goes to the device with a progress bar, the
// device's own lines appear as it checks and writes, and the page waits for
// the device to come back and shows its new version.
import { sendBytes, followJob, get } from './api.js';
import { el, statusLine, act, formatBytes, askFirst, plainWords } from './ui.js';

export async function firmware(panel, ctx) {
  const status = statusLine('fw-status');
  const file = el('input', { id: 'fw-file', type: 'file' });
  const go = el('button', { id: 'fw-go', type: 'submit' }, 'Upgrade');
  const bar = el('progress', { id: 'fw-bar', max: 100, value: 0 });
  const barText = el('span', { id: 'fw-bar-text', class: 'bar-text' });
  const log = el('pre', { id: 'fw-log', class: 'log' });
  const version = el('p', { id: 'fw-version', class: 'now' });
  const progress = (phase, done, size) => {
    const p = size ? Math.floor((done * 100) / size) : 100;
    bar.value = p;
    barText.textContent = `${phase}: ${p}% (${formatBytes(done)} of ${formatBytes(size)})`;
  };
  // The largest image the device takes is what its partitions hold: said
  // before anything is sent, and a larger file is not sent at all.
  const limit = el('p', { id: 'fw-limit' }, 'asking the device for its partitions…');
  let max = null;
  get('/api/dev/firmware', { device: ctx.device }).then((l) => {
    if (l.known) {
      max = l.max;
      const parts = l.partitions.filter((p) => p.name !== 'mtd0' && p.size > 0)
        .map((p) => `${p.name} ${formatBytes(p.size)}`).join(', ');
      limit.textContent = `An image may be at most ${formatBytes(l.max)}: what this device's partitions hold (${parts}) and room for the image's headers.`;
    } else {
      limit.textContent = 'The device does not tell its partitions\' sizes; it checks the image itself after the upload.';
    }
  }, (err) => { limit.textContent = `The partitions' sizes are not known: ${err.message}`; });
  const form = el('form', { class: 'card' }, el('h3', {}, 'Firmware image'), limit, file, go,
    el('div', { class: 'progress' }, bar, barText));
  form.addEventListener('submit', (e) => e.preventDefault());
  go.type = 'button';
  // No file, or one larger than the device takes: nothing to lose, the
  // action says at once why nothing is sent.
  const question = () => (file.files[0] && (max === null || file.files[0].size <= max)
    ? `Write ${file.files[0].name} (${formatBytes(file.files[0].size)}) over the device's firmware and restart it?` : null);
  askFirst(go, question, () => {
    const f = file.files[0];
    if (!f) { status.error('choose an image first'); return; }
    if (max !== null && f.size > max) {
      status.error(`${f.name} is ${formatBytes(f.size)}, larger than this device's partitions can hold (${formatBytes(max)}); nothing was sent`);
      return;
    }
    log.textContent = '';
    version.textContent = '';
    act(go, status, `sending ${f.name}…`, async () => {
      const q = new URLSearchParams({ device: ctx.device, name: f.name }).toString();
      const { job } = await sendBytes(`/api/dev/firmware?${q}`, f, (d, t) => progress('to ovekweb', d, t));
      const r = await followJob(job, (ev) => {
        if (ev.type === 'progress') progress('to the device', ev.done, ev.size);
        else if (ev.type === 'uploaded') status.busy('the device checks the image…');
        else if (ev.type === 'line') {
          const line = ev.text.replace(/^[\r\n]+|[\r\n]+$/g, '');
          log.textContent += line + '\n';
          if (/re-?boot/i.test(line)) status.busy(`${plainWords(line)}; waiting for it to come back…`);
        }
        else if (ev.type === 'restarting') status.busy('the device writes its flash and restarts; waiting for it to come back…');
      });
      version.textContent = r.version ? `version ${r.version}${r.kernel_ver ? ` (the image's kernel_ver ${r.kernel_ver})` : ''}`
        : `version unknown: ${r.version_error}`;
      return `the device is back after ${r.seconds.toFixed(1)} s`;
    });
  });
  panel.append(el('h2', {}, 'Firmware upgrade'), form, status.node, version, el('h3', {}, 'What the device says'), log);
}
