// Serial ports: line settings, interface mode and the DTR/RTS lines of each port.
import { dev } from './api.js';
import { el, statusLine, act, table } from './ui.js';

const PARITY = ['none', 'even', 'odd'];
const FLOW = ['none', 'RTS/CTS', 'both', 'XON/XOFF'];
// The interface modes as the serial driver numbers them.
const MODES = [[0, 'RS-232'], [1, 'RS-485 2-wire'], [2, 'RS-422'], [3, 'RS-485 4-wire']];
const modes = (current) => (MODES.some(([v]) => v === Number(current)) ? MODES : [...MODES, [Number(current), `mode ${current}`]]);

function select(id, options, value) {
  return el('select', { id }, options.map(([v, label]) => el('option', { value: String(v), selected: String(v) === String(value) }, label)));
}

export async function serial(panel, ctx) {
  const status = statusLine('serial-status');
  panel.append(el('h2', {}, 'Serial ports'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'serial');
    status.ok('');
  } catch (e) { status.error(e); return; }
  const rows = data.ports.map((p) => {
    const id = (k) => `serial-${k}-${p.port}`;
    const c = {
      mode: select(id('mode'), modes(p.mode), p.mode),
      baud: select(id('baud'), data.bauds.map((b) => [b, b]), p.baud),
      databits: select(id('databits'), [5, 6, 7, 8].map((b) => [b, b]), p.databits),
      parity: select(id('parity'), PARITY.map((l, v) => [v, l]), p.parity),
      stopbits: select(id('stopbits'), [[1, 1], [2, 2]], p.stopbits),
      flow: select(id('flow'), FLOW.map((l, v) => [v, l]), p.flow),
      dtr: el('input', { id: id('dtr'), type: 'checkbox', checked: p.dtr }),
      rts: el('input', { id: id('rts'), type: 'checkbox', checked: p.rts }),
    };
    const apply = el('button', { id: id('apply'), type: 'button' }, 'Apply');
    apply.addEventListener('click', () => act(apply, status, `setting port ${p.port}…`, async () => {
      await dev.change(ctx.device, 'serial.set', {
        port: p.port, mode: Number(c.mode.value), baud: Number(c.baud.value), databits: Number(c.databits.value),
        parity: Number(c.parity.value), stopbits: Number(c.stopbits.value), flow: Number(c.flow.value),
        dtr: c.dtr.checked, rts: c.rts.checked,
      });
      return `port ${p.port} set`;
    }));
    return el('tr', {}, el('td', {}, String(p.port)), el('td', {}, p.path),
      Object.values(c).map((x) => el('td', {}, x)), el('td', {}, apply));
  });
  panel.append(table(['Port', 'Device', 'Mode', 'Baud', 'Data bits', 'Parity', 'Stop bits', 'Flow', 'DTR', 'RTS', ''], rows, 'the device has no serial ports'));
}
