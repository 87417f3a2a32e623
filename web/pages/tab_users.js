// Users and groups of the device's account files.
import { dev } from './api.js';
import { el, field, statusLine, act, askFirst } from './ui.js';

export async function users(panel, ctx) {
  const status = statusLine('users-status');
  panel.append(el('h2', {}, 'Users and groups'), status.node);
  let data;
  try {
    status.busy('reading…');
    data = await dev.read(ctx.device, 'users');
    status.ok('');
  } catch (e) { status.error(e); return; }
  // The tab is read again after a change; its line then goes back below the form that was used.
  const after = (text, anchor) => async () => {
    await ctx.reopen();
    const s = document.getElementById('users-status');
    s.className = 'status ok';
    s.textContent = text;
    const near = anchor && document.getElementById(anchor);
    if (near) near.after(s);
  };

  // The administrators are the members of root's group: the last one is never offered for deletion,
  // or no one could manage the device's accounts again.
  const admins = (data.groups.find((g) => g.name === 'root') || { users: [] }).users;
  for (const g of data.groups) {
    const delGroup = el('button', { type: 'button', class: 'danger', 'data-group': g.name }, 'Delete group');
    const members = g.users.length ? ` and the group membership of ${g.users.join(', ')}` : '';
    const heading = el('h3', {}, g.name, ' ', delGroup);
    askFirst(delGroup, `Delete group ${g.name}${members}?`, () => act(delGroup, status, `deleting group ${g.name}…`, async () => {
      await dev.change(ctx.device, 'group.delete', { name: g.name });
      await after(`group ${g.name} deleted`)();
    }));
    const items = g.users.map((u) => {
      if (admins.length === 1 && admins[0] === u) {
        return el('li', { 'data-user': u }, u, ' ', el('span', { class: 'note' }, 'the last administrator: not deletable'));
      }
      const del = el('button', { type: 'button', class: 'danger', 'data-user': u }, 'Delete');
      const li = el('li', { 'data-user': u }, u, ' ', del);
      askFirst(del, `Delete user ${u} and the account's password?`, () => act(del, status, `deleting ${u}…`, async () => {
        await dev.change(ctx.device, 'user.delete', { name: u });
        await after(`user ${u} deleted`)();
      }));
      return li;
    });
    panel.append(el('div', { class: 'card' }, heading, el('ul', {}, items.length ? items : el('li', { class: 'empty' }, 'no users in this group'))));
  }

  const name = el('input', { id: 'user-name', maxlength: 16 });
  const group = el('select', { id: 'user-group' }, data.groups.map((g) => el('option', { value: g.name }, g.name)));
  const addUser = el('button', { type: 'submit', id: 'user-add' }, 'Add the user');
  const userForm = el('form', { class: 'card', id: 'user-form' }, el('h3', {}, 'New user'),
    el('p', {}, 'The device makes the account a superuser whose password is its name: change it at once.'),
    field('Name', name), field('Group', group), addUser);
  userForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(addUser, status, 'adding…', async () => {
      await dev.change(ctx.device, 'user.add', { name: name.value.trim(), group: group.value });
      await after(`user ${name.value.trim()} added`, 'user-form')();
    });
  });
  const gname = el('input', { id: 'group-name' });
  const addGroup = el('button', { type: 'submit', id: 'group-add' }, 'Add the group');
  const groupForm = el('form', { class: 'card', id: 'group-form' }, el('h3', {}, 'New group'), field('Name', gname), addGroup);
  groupForm.addEventListener('submit', (e) => {
    e.preventDefault();
    act(addGroup, status, 'adding…', async () => {
      await dev.change(ctx.device, 'group.add', { name: gname.value.trim() });
      await after(`group ${gname.value.trim()} added`, 'group-form')();
    });
  });
  panel.append(userForm, groupForm);
}
