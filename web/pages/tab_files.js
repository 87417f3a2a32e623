// Files: browse the device's folders, upload and download with a progress
// bar, make and remove folders, rename and delete.
import { dev, sendBytes, fetchBytes, followJob } from './api.js';
import { el, field, statusLine, act, table, formatBytes, askFirst } from './ui.js';

let where = '/';

function join(dir, name) { return dir === '/' ? `/${name}` : `${dir}/${name}`; }
function parent(dir) {
  if (dir === '/') return '/';
  const i = dir.lastIndexOf('/');
  return i <= 0 ? '/' : dir.slice(0, i);
}

export async function files(panel, ctx) {
  const status = statusLine('files-status');
  const bar = el('progress', { id: 'files-bar', max: 100, value: 0 });
  const barText = el('span', { id: 'files-bar-text', class: 'bar-text' }, '');
  const progress = (phase, done, size) => {
    const p = size ? Math.floor((done * 100) / size) : 100;
    bar.value = p;
    barText.textContent = `${phase}: ${p}% (${formatBytes(done)} of ${formatBytes(size)})`;
  };
  const pathInput = el('input', { id: 'files-path', value: where });
  const go = el('button', { type: 'submit', id: 'files-go' }, 'Open');
  const nav = el('form', { class: 'inline' }, field('Folder', pathInput), go,
    el('button', { type: 'button', id: 'files-up', onclick: () => { where = parent(where); ctx.reopen(); } }, 'Up'));
  nav.addEventListener('submit', (e) => { e.preventDefault(); where = pathInput.value.trim() || '/'; ctx.reopen(); });
  panel.append(el('h2', {}, 'Files'), nav, status.node, el('div', { class: 'progress' }, bar, barText));

  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'files', { path: where });
    where = data.path;
    pathInput.value = where;
  } catch (e) { status.error(e); return; }
  // The device lists a folder that is not there as an empty one: its parent tells.
  if (!data.entries.length && where !== '/') {
    let exists = true;
    try {
      const up = await dev.read(ctx.device, 'files', { path: parent(where) });
      const name = where.slice(where.lastIndexOf('/') + 1);
      exists = up.entries.some((f) => f.directory && f.name === name);
    } catch (e) { exists = false; }
    if (!exists) {
      status.error(`${where} does not exist on the device`);
      pathInput.setAttribute('aria-invalid', 'true');
      return;
    }
  }
  status.ok(data.entries.length === 1 ? `1 entry in ${where}` : `${data.entries.length} entries in ${where}`);

  const rows = data.entries.map((f) => {
    const path = join(where, f.name);
    const name = f.directory
      ? el('a', { href: '#', class: 'dir', onclick: (e) => { e.preventDefault(); where = path; ctx.reopen(); } }, `${f.name}/`)
      : f.name;
    const actions = el('td', { class: 'actions' });
    if (!f.directory) {
      const down = el('button', { type: 'button', 'data-name': f.name, class: 'download' }, 'Download');
      down.addEventListener('click', () => act(down, status, `downloading ${f.name}…`, async () => {
        const q = new URLSearchParams({ device: ctx.device, path }).toString();
        const blob = await fetchBytes(`/api/dev/download?${q}`, (d, t) => progress('download', d, t));
        progress('download', blob.size, blob.size);
        const a = el('a', { href: URL.createObjectURL(blob), download: f.name });
        document.body.append(a);
        a.click();
        a.remove();
        return `${f.name}: ${formatBytes(blob.size)} downloaded`;
      }));
      actions.append(down);
    }
    const rename = el('button', { type: 'button', class: 'rename' }, 'Rename');
    rename.addEventListener('click', () => {
      const to = el('input', { value: f.name, class: 'rename-to' });
      const ok = el('button', { type: 'submit' }, 'Rename');
      const form = el('form', { class: 'inline' }, to, ok);
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        act(ok, status, 'renaming…', async () => {
          await dev.change(ctx.device, 'file.rename', { from: path, to: join(where, to.value.trim()) });
          await ctx.reopen();
        });
      });
      actions.replaceChildren(form);
    });
    const del = el('button', { type: 'button', class: 'danger delete' }, f.directory ? 'Remove' : 'Delete');
    actions.append(rename, del);
    const what = f.directory ? `Remove the folder ${path}?` : `Delete ${path} (${formatBytes(f.size)})?`;
    askFirst(del, what, () => act(del, status, `removing ${f.name}…`, async () => {
      await dev.change(ctx.device, f.directory ? 'file.rmdir' : 'file.delete', { path });
      await ctx.reopen();
    }));
    return el('tr', { 'data-name': f.name }, el('td', {}, name), el('td', {}, f.directory ? '' : formatBytes(f.size)),
      el('td', {}, f.modified), actions);
  });
  panel.append(table(['Name', 'Size', 'Modified', ''], rows, 'this folder is empty'));

  const file = el('input', { id: 'upload-file', type: 'file' });
  const upload = el('button', { id: 'upload-go', type: 'submit' }, 'Upload');
  const upForm = el('form', { class: 'card' }, el('h3', {}, `Upload to ${where}`), file, upload);
  upForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const f = file.files[0];
    if (!f) { status.error('choose a file first'); return; }
    act(upload, status, `uploading ${f.name}…`, async () => {
      const target = join(where, f.name);
      const q = new URLSearchParams({ device: ctx.device, path: target }).toString();
      // First to ovekweb, then from ovekweb to the device: the bar shows each.
      const { job } = await sendBytes(`/api/dev/upload?${q}`, f, (d, t) => progress('to ovekweb', d, t));
      progress('to the device', 0, f.size);
      const r = await followJob(job, (ev) => { if (ev.type === 'progress') progress('to the device', ev.done, ev.size); });
      progress('to the device', r.bytes, r.bytes);
      const s = `${f.name} uploaded: ${formatBytes(r.bytes)} in ${r.seconds.toFixed(2)} s`;
      await ctx.reopen();
      const line = document.getElementById('files-status');
      line.className = 'status ok';
      line.textContent = s;
      document.getElementById('files-bar').value = 100;
      document.getElementById('files-bar-text').textContent = `to the device: 100% (${formatBytes(r.bytes)})`;
    });
  });
  const dirName = el('input', { id: 'mkdir-name' });
  const mk = el('button', { id: 'mkdir-go', type: 'submit' }, 'Make the folder');
  const mkForm = el('form', { class: 'card' }, el('h3', {}, 'New folder'), field('Name', dirName), mk);
  mkForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(mk, status, 'making the folder…', async () => {
      await dev.change(ctx.device, 'file.mkdir', { path: join(where, dirName.value.trim()) });
      await ctx.reopen();
    });
  });
  panel.append(upForm, mkForm);
}
