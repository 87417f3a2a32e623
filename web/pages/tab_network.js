// Network and DNS: each interface's address, mask, gateway and DHCP flag, and
// the name servers.
import { dev } from './api.js';
import { el, field, statusLine, act } from './ui.js';

export async function network(panel, ctx) {
  const status = statusLine('net-status');
  panel.append(el('h2', {}, 'Network and DNS'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'network');
    status.ok('');
  } catch (e) { status.error(e); return; }

  for (const i of data.interfaces) {
    const n = i.index;
    const address = el('input', { id: `net-address-${n}`, value: i.address, inputmode: 'decimal' });
    const netmask = el('input', { id: `net-netmask-${n}`, value: i.netmask, inputmode: 'decimal' });
    const gateway = el('input', { id: `net-gateway-${n}`, value: i.gateway, inputmode: 'decimal' });
    const dhcp = el('input', { id: `net-dhcp-${n}`, type: 'checkbox', checked: i.dhcp === '1' });
    const apply = el('button', { id: `net-apply-${n}`, type: 'submit' }, 'Apply');
    const form = el('form', { class: 'card', id: `net-form-${n}` },
      el('h3', {}, `${i.name} (interface ${n})`),
      el('p', { class: 'now', id: `net-now-${n}` }, `now: ${i.address || 'no address'} / ${i.netmask || '—'}` +
        (i.gateway ? `, gateway ${i.gateway}` : '') + (i.dhcp === '1' ? ', DHCP' : '')),
      field('Address', address), field('Netmask', netmask), field('Gateway', gateway),
      field('DHCP', dhcp), apply);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      act(apply, status, `applying to ${i.name}…`, async () => {
        await dev.change(ctx.device, 'network.set', {
          index: n, address: address.value.trim(), netmask: netmask.value.trim(),
          gateway: gateway.value.trim(), dhcp: dhcp.checked ? '1' : '0',
        });
        // The device applies it after closing the connection; the tab reads it back.
        await ctx.reopen();
        document.getElementById('net-status').textContent = `${i.name} changed`;
        document.getElementById('net-status').className = 'status ok';
        return undefined;
      });
    });
    panel.append(form);
  }

  const inputs = [0, 1, 2, 3].map((k) => el('input', { id: `dns-${k}`, value: data.dns[k] || '', inputmode: 'decimal' }));
  const apply = el('button', { id: 'dns-apply', type: 'submit' }, 'Apply');
  const form = el('form', { class: 'card' }, el('h3', {}, 'Name servers'),
    inputs.map((x, k) => field(`Server ${k + 1}`, x)), apply);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    act(apply, status, 'applying the name servers…', async () => {
      const r = await dev.change(ctx.device, 'dns.set', { servers: inputs.map((x) => x.value.trim()) });
      return `the device's resolver now holds: ${r.dns.join(', ') || 'none'}`;
    });
  });
  panel.append(form);
}
