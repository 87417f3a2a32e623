// Talking to ovekweb: JSON requests with the session's CSRF token, binary
// uploads and downloads with progress, and jobs followed to their end.

let csrf = null;

export async function session() {
  if (csrf) return csrf;
  const r = await fetch('/api/session', { credentials: 'same-origin' });
  const body = await r.json();
  csrf = body.csrf;
  return csrf;
}

async function answer(r) {
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (!r.ok) {
    const e = new Error(body && body.error ? body.error : `HTTP ${r.status}`);
    e.fromDevice = !!(body && body.from_device);
    throw e;
  }
  // A login or a logout renews the session, and its token with it.
  if (body && typeof body.csrf === 'string') csrf = body.csrf;
  return body;
}

export async function get(path, params = {}) {
  await session();
  const q = new URLSearchParams(params).toString();
  return answer(await fetch(q ? `${path}?${q}` : path, { credentials: 'same-origin' }));
}

export async function post(path, body, retried = false) {
  const token = await session();
  const r = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token },
    body: JSON.stringify(body),
  });
  // Another page of this browser logged in or out since: take the session's new token once.
  if (r.status === 403 && !retried) {
    const b = await r.clone().json().catch(() => null);
    if (b && b.stale_token) { csrf = null; return post(path, body, true); }
  }
  return answer(r);
}

// A device function: reads are GET, changes POST; both name the device.
export const dev = {
  read: (device, name, params = {}) => get(`/api/dev/${name}`, { device, ...params }),
  change: (device, name, body = {}) => post(`/api/dev/${name}`, { device, ...body }),
};

// Sends bytes with XMLHttpRequest, which reports upload progress.
export async function sendBytes(url, blob, onProgress) {
  const token = await session();
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', url);
    x.setRequestHeader('X-CSRF-Token', token);
    x.setRequestHeader('Content-Type', 'application/octet-stream');
    x.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded, e.total); };
    x.onload = () => {
      let body = null;
      try { body = JSON.parse(x.responseText); } catch (e) { body = null; }
      if (x.status >= 200 && x.status < 300) resolve(body);
      else reject(new Error(body && body.error ? body.error : `HTTP ${x.status}`));
    };
    x.onerror = () => reject(new Error('the connection to ovekweb failed'));
    x.send(blob);
  });
}

export async function fetchBytes(url, onProgress) {
  await session();
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('GET', url);
    x.responseType = 'blob';
    x.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded, e.total); };
    x.onload = async () => {
      if (x.status === 200) return resolve(x.response);
      let text = `HTTP ${x.status}`;
      try { text = JSON.parse(await x.response.text()).error || text; } catch (e) { /* keep the status */ }
      reject(new Error(text));
    };
    x.onerror = () => reject(new Error('the connection to ovekweb failed'));
    x.send();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls a job until it ends; onEvent sees each event once, in order.
export async function followJob(id, onEvent) {
  let from = 0;
  for (;;) {
    const j = await get(`/api/jobs/${id}`, { from });
    for (const e of j.events) onEvent(e);
    from = j.next;
    if (j.done) {
      if (j.error !== undefined) throw new Error(j.error);
      return j.result;
    }
    await sleep(200);
  }
}
