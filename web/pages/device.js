// A device's page: the login with the device's own account, then one tab for
// each function its menu lists.
import { get, post } from './api.js';
import { el, deviceSays, plainWords } from './ui.js';
import { tabs as renderers } from './tabs.js';

const device = new URLSearchParams(location.search).get('d') || '';
const title = document.getElementById('device-title');
const loginForm = document.getElementById('login');
const loginStatus = document.getElementById('login-status');
const nav = document.getElementById('tabs');
const panel = document.getElementById('panel');
const logout = document.getElementById('logout');
let current = null;

title.textContent = device || 'no device named';
document.title = `${device} · ovekweb`;

function showOnline(d) {
  const badge = document.getElementById('device-online');
  badge.textContent = d.online ? 'online' : 'offline';
  badge.className = d.online ? 'live on' : 'live off';
  if (d.hostname) title.textContent = `${device} · ${d.hostname}`;
}

async function openTab(id) {
  current = id;
  for (const b of nav.children) b.setAttribute('aria-selected', String(b.dataset.tab === id));
  const render = renderers[id];
  panel.replaceChildren();
  panel.dataset.tab = id;
  if (render) await render(panel, { device, reopen: () => openTab(id) });
}

function showTabs(state) {
  loginForm.hidden = true;
  nav.hidden = false;
  panel.hidden = false;
  logout.hidden = false;
  document.getElementById('device-user').textContent = `logged in as ${state.user}`;
  nav.replaceChildren(...state.tabs.map((t) =>
    el('button', { type: 'button', id: `tab-${t.id}`, 'data-tab': t.id, role: 'tab', onclick: () => openTab(t.id) }, t.label)));
  const first = state.tabs.find((t) => t.id === current) || state.tabs[0];
  if (first) openTab(first.id);
}

function showLogin() {
  loginForm.hidden = false;
  nav.hidden = true;
  panel.hidden = true;
  logout.hidden = true;
  document.getElementById('device-user').textContent = '';
  document.getElementById('login-user').focus();
}

loginForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  const user = document.getElementById('login-user').value;
  const pw = document.getElementById('login-password');
  const button = document.getElementById('login-go');
  button.disabled = true;
  loginStatus.className = 'status busy';
  loginStatus.textContent = 'logging in…';
  try {
    const r = await post('/api/login', { device, user, password: pw.value });
    loginStatus.textContent = '';
    showTabs(r);
  } catch (err) {
    loginStatus.className = 'status error';
    if (err.fromDevice) {
      deviceSays(err.message);
      loginStatus.textContent = `${plainWords(err.message)} — the device's words are in its log below`;
    } else {
      loginStatus.textContent = err.message;
    }
  } finally {
    // A password is typed afresh for every attempt.
    pw.value = '';
    button.disabled = false;
  }
});

logout.addEventListener('click', async () => {
  await post('/api/logout', { device });
  showLogin();
});

async function start() {
  try {
    const state = await get('/api/dev/state', { device });
    showOnline(state.device);
    if (state.logged_in) showTabs(state);
    else showLogin();
  } catch (err) {
    loginForm.hidden = false;
    loginStatus.className = 'status error';
    loginStatus.textContent = err.message;
  }
}

start();
