// A stand-in for the native side behind the dev host's WebSocket, for browser
// tests of the interface's own behaviour: it answers the calls the work area
// makes, records them, and plays a tiny shell that echoes what is typed.

export function fakeNative(ws, opts = {}) {
  const calls = [];
  // Answers for the next message dialogs (like the dev host's scripted ones); none: cancelled.
  const state = { nextSession: 1, pendingHostKey: null, dialogAnswers: [] };
  const servers = opts.servers ?? [];
  const send = (m) => ws.send(JSON.stringify(m));
  const reply = (id, ok, value) => send({ type: 'reply', id, ok, value });
  const emit = (event, payload) => send({ type: 'event', event, payload });
  const lines = new Map();

  const openSession = (id) => {
    const sid = `sess-${state.nextSession++}`;
    reply(id, true, sid);
    emit('session-data', { id: sid, data: `welcome ${sid}\r\n$ ` });
    setTimeout(() => emit('session-status', { id: sid, status: 'connected' }), 160);
  };

  ws.onMessage((text) => {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m.type !== 'invoke') return;
    calls.push({ cmd: m.cmd, args: m.args });
    const a = m.args ?? {};
    // A test's own answers come first; it returns true when it answered.
    if (opts.handle?.(m, { reply: (ok, value) => reply(m.id, ok, value), emit, state, openSession: () => openSession(m.id) })) return;
    switch (m.cmd) {
      case 'vault_status':
        return reply(m.id, true, { enabled: false, locked: false });
      case 'settings_get':
        return reply(m.id, true, opts.settings ?? {});
      case 'policy_status':
        return reply(m.id, true, { locked: [], forbidSessionRecording: false });
      case 'servers_list':
        return reply(m.id, true, servers);
      case 'app_paths':
        return reply(m.id, true, { config: '/tmp/cfg', logs: '/tmp/cfg/logs' });
      case 'app_platform':
        return reply(m.id, true, 'linux');
      case 'session_open_local':
        return openSession(m.id);
      case 'session_open_ssh': {
        const requestId = `req-${state.nextSession}`;
        state.pendingHostKey = { id: m.id, requestId };
        return emit('session-hostkey', { id: '', requestId, host: '127.0.0.1:22', fingerprint: 'SHA256:fake', previous: '', kind: 'new' });
      }
      case 'session_hostkey_respond': {
        reply(m.id, true, null);
        const p = state.pendingHostKey;
        state.pendingHostKey = null;
        if (!p) return;
        if (a.accept) openSession(p.id);
        else reply(p.id, false, { message: 'Ключ хоста отклонён', phase: 'hostkey' });
        return;
      }
      case 'session_write': {
        reply(m.id, true, null);
        // Echo like a terminal; a carriage return runs "echo X" as the shell would.
        const id = a.id;
        let line = lines.get(id) ?? '';
        for (const ch of String(a.data)) {
          if (ch === '\r') {
            const out = /^echo (.*)$/.exec(line);
            emit('session-data', { id, data: `\r\n${out ? out[1] + '\r\n' : ''}$ ` });
            line = '';
          } else {
            line += ch;
            emit('session-data', { id, data: ch });
          }
        }
        lines.set(id, line);
        return;
      }
      case 'plugin:dialog|message':
        return reply(m.id, true, state.dialogAnswers.length ? state.dialogAnswers.shift() : null);
      case 'session_replay':
        return reply(m.id, true, `replay of ${a.id}\r\n`);
      case 'plugin:window|get_all_windows':
        return reply(m.id, true, ['main']);
      case 'plugin:webview|create_webview_window':
        reply(m.id, true, null);
        return emit('window:created', { label: a.options?.label });
      case 'session_ping':
        return reply(m.id, true, 42);
      case 'session_log_status':
        return reply(m.id, true, { logging: false });
      case 'keygen_generate':
        return reply(m.id, true, { privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\n', publicKey: 'ssh-ed25519 AAAAfake' });
      case 'workspaces_list':
        return reply(m.id, true, state.profiles ?? []);
      case 'workspaces_save': {
        const p = { ...a.p, id: a.p.id || `wp-${(state.profiles ?? []).length + 1}` };
        state.profiles = [...(state.profiles ?? []).filter((x) => x.id !== p.id), p];
        return reply(m.id, true, p);
      }
      case 'snippets_list':
        return reply(m.id, true, opts.snippets ?? []);
      default:
        if (m.cmd.startsWith('plugin:event|listen')) return reply(m.id, true, calls.length);
        return reply(m.id, true, null);
    }
  });
  return { calls, emit, count: (cmd) => calls.filter((c) => c.cmd === cmd), answerDialogs: (answers) => state.dialogAnswers.push(...answers) };
}
