// Users and groups of the device's account files.
import { dev } from './api.js';
import { el, field, statusLine, act } from './ui.js';

export async function users(panel, ctx) {
  const status = statusLine('users-status');
  panel.append(el('h2', {}, 'Users and groups'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'users');
    status.ok('');
  } catch (e) { status.error(e); return; }
  const after = (text) => async () => { await ctx.reopen(); const s = document.getElementById('users-status'); s.className = 'status ok'; s.textContent = text; };

  for (const g of data.groups) {
    const delGroup = el('button', { type: 'button', class: 'danger' }, 'Delete group');
    delGroup.addEventListener('click', () => act(delGroup, status, `deleting group ${g.name}…`, async () => {
      await dev.change(ctx.device, 'group.delete', { name: g.name });
      await after(`group ${g.name} deleted`)();
    }));
    const items = g.users.map((u) => {
      const del = el('button', { type: 'button', class: 'danger' }, 'Delete');
      del.addEventListener('click', () => act(del, status, `deleting ${u}…`, async () => {
        await dev.change(ctx.device, 'user.delete', { name: u });
        await after(`user ${u} deleted`)();
      }));
      return el('li', {}, u, ' ', del);
    });
    panel.append(el('div', { class: 'card' }, el('h3', {}, g.name, ' ', delGroup), el('ul', {}, items.length ? items : el('li', {}, 'no users'))));
  }

  const name = el('input', { id: 'user-name', maxlength: 16 });
  const group = el('select', { id: 'user-group' }, data.groups.map((g) => el('option', { value: g.name }, g.name)));
  const addUser = el('button', { type: 'submit', id: 'user-add' }, 'Add the user');
  const userForm = el('form', { class: 'card' }, el('h3', {}, 'New user'),
    el('p', {}, 'The device makes the account a superuser whose password is its name: change it at once.'),
    field('Name', name), field('Group', group), addUser);
  userForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(addUser, status, 'adding…', async () => {
      await dev.change(ctx.device, 'user.add', { name: name.value.trim(), group: group.value });
      await after(`user ${name.value.trim()} added`)();
    });
  });
  const gname = el('input', { id: 'group-name' });
  const addGroup = el('button', { type: 'submit', id: 'group-add' }, 'Add the group');
  const groupForm = el('form', { class: 'card' }, el('h3', {}, 'New group'), field('Name', gname), addGroup);
  groupForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(addGroup, status, 'adding…', async () => {
      await dev.change(ctx.device, 'group.add', { name: gname.value.trim() });
      await after(`group ${gname.value.trim()} added`)();
    });
  });
  panel.append(userForm, groupForm);
}
