// Processes and the programs launched at boot.
import { dev } from './api.js';
import { el, field, statusLine, act, table, askFirst } from './ui.js';

export async function processes(panel, ctx) {
  const status = statusLine('ps-status');
  const refresh = el('button', { type: 'button', id: 'ps-refresh', onclick: () => ctx.reopen() }, 'Refresh');
  panel.append(el('h2', {}, 'Processes'), refresh, status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'processes');
    status.ok(`${data.processes.length} processes`);
  } catch (e) { status.error(e); return; }
  panel.append(table(['PID', 'Command', 'State', ''], data.processes.map((p) => {
    // Killing init or the agent itself would cut the device off: never offered.
    const own = Number(p.pid) === 1 || /(^|\/)ovekagent(\s|$)/.test(p.command);
    const cell = el('td', { class: 'actions' });
    if (own) {
      cell.append(el('span', { class: 'note' }, Number(p.pid) === 1 ? 'init' : 'this agent'));
    } else {
      const kill = el('button', { type: 'button', class: 'danger', 'data-pid': p.pid }, 'Kill');
      cell.append(kill);
      askFirst(kill, `Kill ${p.pid} (${p.command}) and lose its unsaved work?`, () => act(kill, status, `signalling ${p.pid}…`, async () => {
        await dev.change(ctx.device, 'process.kill', { pid: Number(p.pid) });
        return `process ${p.pid} killed`;
      }));
    }
    return el('tr', { 'data-pid': p.pid }, el('td', {}, p.pid), el('td', {}, p.command), el('td', {}, p.state), cell);
  }), 'the device lists no processes'));
}

export async function launch(panel, ctx) {
  const status = statusLine('launch-status');
  panel.append(el('h2', {}, 'Auto-launch'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'launch');
    status.ok('');
  } catch (e) { status.error(e); return; }
  const list = el('div', { id: 'launch-list' });
  const addRow = (p) => {
    const path = el('input', { class: 'launch-path', value: p.path, placeholder: '/path/to/program' });
    const args = el('input', { class: 'launch-args', value: p.args, placeholder: 'arguments' });
    const row = el('div', { class: 'row' }, field('Program', path), field('Arguments', args));
    row.append(el('button', { type: 'button', onclick: () => row.remove() }, 'Remove'));
    list.append(row);
  };
  data.programs.forEach(addRow);
  const none = el('p', { class: 'empty', id: 'launch-empty' }, 'No program is launched at boot.');
  const showEmpty = () => { none.hidden = list.children.length > 0; };
  new MutationObserver(showEmpty).observe(list, { childList: true });
  showEmpty();
  const add = el('button', { type: 'button', id: 'launch-add', onclick: () => addRow({ path: '', args: '' }) }, 'Add a program');
  const save = el('button', { type: 'submit', id: 'launch-save' }, 'Save the list');
  const form = el('form', { class: 'card' }, none, list, add, save);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    act(save, status, 'saving…', async () => {
      const programs = [...list.children].map((row) => ({
        path: row.querySelector('.launch-path').value.trim(),
        args: row.querySelector('.launch-args').value,
      })).filter((p) => p.path);
      const r = await dev.change(ctx.device, 'launch.set', { programs });
      return `the device launches ${r.programs.length} program(s) at boot`;
    });
  });
  panel.append(form);
}
