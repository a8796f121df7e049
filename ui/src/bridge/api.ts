// window.api: the one place where the interface names the native side's
// commands. Every view calls a method here; each method sends exactly the
// argument keys the native command expects. The groups of the remaining
// subsystems join here when their native side lands.

import type { Bridge, EventHandler, Unsubscribe } from './bridge';
import type { FrameChannel, FrameHandler } from './channel';
import { Dialogs, onePath, utcDate } from './dialogs';
import { errorText } from './errors';
import { SessionInput } from '../terminal/input';
import { notify } from '../app/notice';
import { hashTextRefusal } from '../tools/hashLimit';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Obj = Record<string, unknown>;

export interface ApiOptions {
  /** The clock for default file names; tests pin it. */
  now?: () => Date;
}

const BACKUP_FILTER = { name: 'Vornik backup', extensions: ['tbk'] };
const TASK_FILTER = { name: 'Задача Vornik', extensions: ['json'] };

export function createApi(bridge: Bridge, opts: ApiOptions = {}) {
  const now = opts.now ?? (() => new Date());
  const call = <T = unknown>(cmd: string, args: Obj = {}) => bridge.invoke<T>(cmd, args);
  const dialogs = new Dialogs(bridge);
  const input = new SessionInput({
    send: (id, data) => call('session_write', { id, data }),
    gaveUp: (id, reason, unsent) =>
      notify(`Ввод в терминал прерван, не отправлено символов: ${unsent}. ${errorText(reason)}`, `session-input:${id}`),
  });

  return {
    bridge,
    dialogs,
    label: bridge.label,
    host: bridge.host,
    invoke: call,
    listen: <T = unknown>(event: string, handler: EventHandler<T>): Unsubscribe => bridge.listen(event, handler),
    emit: (event: string, payload: unknown) => bridge.emit(event, payload),
    channel: (handler: FrameHandler): FrameChannel => bridge.channel(handler),

    desktop: {
      active: (sessionId: string) => call<{ kind: 'vnc' | 'rdp'; id: string; width: number; height: number } | null>('desktop_active', { sessionId }),
      detect: (sessionId: string) => call<Obj>('desktop_detect', { sessionId }),
      rdpDetect: (sessionId: string) => call<Obj>('desktop_rdp_detect', { sessionId }),
      install: (sessionId: string, packageManager: string, sudoPassword: string) =>
        call<Obj>('desktop_install', { sessionId, packageManager, sudoPassword }),
      rdpInstall: (sessionId: string, packageManager: string, sudoPassword: string) =>
        call<Obj>('desktop_rdp_install', { sessionId, packageManager, sudoPassword }),
      rdpStart: (sessionId: string, sudoPassword: string, openFirewall: boolean) =>
        call<Obj>('desktop_rdp_start', { sessionId, sudoPassword, openFirewall }),
      setPassword: (sessionId: string, password: string) => call<Obj>('desktop_set_password', { sessionId, password }),
      // Without a target the server's default, 127.0.0.1:5900 as the SSH server sees it.
      vncOpen: (sessionId: string, onFrame: FrameChannel, password?: string, target?: { host: string; port: number }) =>
        call<string>('vnc_open', { sessionId, onFrame, ...(password ? { password } : {}), ...(target ? { host: target.host, port: target.port } : {}) }),
      vncAttach: (id: string, onFrame: FrameChannel) => call('vnc_attach', { id, onFrame }),
      vncPointer: (id: string, x: number, y: number, buttons: number) => call('vnc_pointer', { id, x, y, buttons }),
      vncKey: (id: string, keysym: number, down: boolean) => call('vnc_key', { id, keysym, down }),
      vncRefresh: (id: string, full: boolean) => call('vnc_refresh', { id, full }),
      vncPaste: (id: string, text: string) => call('vnc_paste', { id, text }),
      vncClose: (id: string) => call('vnc_close', { id }),
      rdpOpen: (sessionId: string, opts: Obj, onFrame: FrameChannel) => call<string>('rdp_open', { sessionId, opts, onFrame }),
      rdpAttach: (id: string, onFrame: FrameChannel) => call('rdp_attach', { id, onFrame }),
      rdpPointer: (id: string, x: number, y: number, buttons: number) => call('rdp_pointer', { id, x, y, buttons }),
      rdpKey: (id: string, code: number, down: boolean) => call('rdp_key', { id, code, down }),
      rdpWheel: (id: string, vertical: boolean, delta: number) => call('rdp_wheel', { id, vertical, delta }),
      rdpSecureAttention: (id: string) => call('rdp_secure_attention', { id }),
      rdpResize: (id: string, width: number, height: number) => call('rdp_resize', { id, width, height }),
      rdpClose: (id: string) => call('rdp_close', { id }),
      rdpCapture: (id: string, on: boolean) => call<boolean>('rdp_capture', { id, on }),
      rdpNote: (line: string) => call('rdp_note', { line }),
    },
    clipboard: {
      write: (text: string) => call('clipboard_write', { text }),
      read: () => call<string>('clipboard_read'),
    },
    settings: {
      get: <T = Obj>() => call<T>('settings_get'),
      set: <T = Obj>(patch: Obj) => call<T>('settings_set', { patch }),
    },
    servers: {
      list: <T = Obj[]>() => call<T>('servers_list'),
      save: (cfg: Obj) => call<string>('servers_save', { cfg }),
      remove: (id: string) => call('servers_delete', { id }),
      reorder: (items: unknown[]) => call('servers_reorder', { items }),
      importSshConfig: () => call('servers_import_ssh_config'),
      importPutty: () => call('servers_import_putty'),
      importMobaxterm: () => call('servers_import_mobaxterm'),
      importXshell: () => call('servers_import_xshell'),
      importSecurecrt: () => call('servers_import_securecrt'),
    },
    dialog: {
      pickKey: async () => onePath(await dialogs.open({ title: 'Выберите приватный SSH-ключ', multiple: false })),
    },
    agent: {
      identities: () => call('ssh_agent_identities'),
    },
    knownHosts: {
      list: () => call('knownhosts_list'),
      forget: (host: string) => call('knownhosts_forget', { host }),
      importOpenssh: () => call('knownhosts_import'),
    },
    transfers: {
      upload: (sessionId: string, remoteDir: string, paths: string[]) => call<{ uploaded: number; failed: number }>('sftp_upload_paths', { sessionId, remoteDir, paths }),
      downloadTo: (sessionId: string, remotePath: string, localDir: string) => call('sftp_download_to', { sessionId, remotePath, localDir }),
      startOsDrag: (sessionId: string, remotePaths: string[]) => call('sftp_drag_out', { sessionId, remotePaths }),
      nameConflicts: (sessionId: string, remoteDir: string, names: string[]) => call<string[]>('sftp_name_conflicts', { sessionId, remoteDir, names }),
      pause: (id: string) => call('sftp_pause_transfer', { id }),
      resume: (id: string) => call('sftp_resume_transfer', { id }),
      cancel: (id: string) => call('sftp_cancel_transfer', { id }),
    },
    localfs: {
      list: (path: string) => call('localfs_list', { path }),
      home: () => call<string>('localfs_home'),
      parent: (path: string) => call<string>('localfs_parent', { path }),
    },
    sftp: {
      list: <T = unknown>(sessionId: string, path: string) => call<T>('sftp_list', { sessionId, path }),
      mkdir: (sessionId: string, path: string) => call('sftp_mkdir', { sessionId, path }),
      remove: (sessionId: string, path: string, isDir: boolean) => call('sftp_remove', { sessionId, path, isDir }),
      rename: (sessionId: string, from: string, to: string) => call('sftp_rename', { sessionId, from, to }),
      chmod: (sessionId: string, path: string, mode: number) => call('sftp_chmod', { sessionId, path, mode }),
      readFile: <T = unknown>(sessionId: string, remotePath: string) => call<T>('sftp_read_file', { sessionId, remotePath }),
      writeFile: <T = unknown>(sessionId: string, remotePath: string, content: string, mode: number, baseMtime: number, eol: string) =>
        call<T>('sftp_write_file', { sessionId, remotePath, content, mode, baseMtime, eol }),
      preview: <T = unknown>(sessionId: string, remotePath: string) => call<T>('sftp_preview', { sessionId, remotePath }),
      edit: (sessionId: string, remotePath: string) => call('sftp_edit', { sessionId, remotePath }),
      editStop: (sessionId: string, remotePath: string) => call('sftp_edit_stop', { sessionId, remotePath }),
      onEditStatus: <T = unknown>(h: EventHandler<T>) => bridge.listen('sftp-edit-status', h),
    },
    diff: {
      files: <T = unknown>(a: Obj, b: Obj, jobId?: string) => call<T>('tools_diff', { a, b, jobId }),
      cancel: (jobId: string) => call('tools_diff_cancel', { jobId }),
    },
    tools: {
      portTest: (host: string, port: number, timeoutMs?: number) => call('tools_port_test', { host, port, timeoutMs }),
      portTestOn: (sessionId: string, host: string, port: number) => call('tools_port_test_on', { sessionId, host, port }),
      portScan: (host: string, from: number, to: number) => call('tools_port_scan', { host, from, to }),
      portScanOn: (sessionId: string, host: string, from: number, to: number) => call('tools_port_scan_on', { sessionId, host, from, to }),
      trace: (host: string, hops?: number) => call('tools_trace', { host, hops }),
      traceOn: (sessionId: string, host: string, hops?: number) => call('tools_trace_on', { sessionId, host, hops }),
      http: (url: string, method?: string) => call('tools_http', { url, method }),
      httpOn: (sessionId: string, url: string, method?: string) => call('tools_http_on', { sessionId, url, method }),
      dns: (name: string) => call('tools_dns_lookup', { name }),
      dnsOn: (sessionId: string, name: string) => call('tools_dns_lookup_on', { sessionId, name }),
      tlsCert: (host: string, port?: number) => call('tools_tls_cert', { host, port }),
      ldap: (params: Obj) => call('tools_ldap', { params }),
      subnet: (input: string) => call('tools_subnet', { input }),
      hash: (algo: string, text: string) => {
        const refusal = hashTextRefusal(text);
        return refusal ? Promise.reject(refusal) : call('tools_hash', { algo, text });
      },
      jwt: (token: string) => call('tools_jwt_decode', { token }),
    },
    snippets: {
      list: <T = Obj[]>() => call<T>('snippets_list'),
      save: (s: Obj) => call('snippets_save', { s }),
      remove: (id: string) => call('snippets_delete', { id }),
    },
    workspaces: {
      list: <T = Obj[]>() => call<T>('workspaces_list'),
      save: (p: Obj) => call('workspaces_save', { p }),
      remove: (id: string) => call('workspaces_delete', { id }),
    },
    layout: {
      get: () => call('layout_get'),
      set: (tabs: unknown) => call('layout_set', { tabs }),
    },
    auxLayout: {
      get: () => call('aux_layout_get'),
      set: (layout: unknown) => call('aux_layout_set', { layout }),
    },
    vault: {
      status: () => call('vault_status'),
      unlock: (password: string) => call('vault_unlock', { password }),
      enable: (password: string) => call('vault_enable', { password }),
      disable: (password: string) => call('vault_disable', { password }),
    },
    backup: {
      export: async (password: string) => {
        const path = await dialogs.save({
          title: 'Сохранить бэкап',
          defaultPath: `vornik-backup-${utcDate(now())}.tbk`,
          filters: [BACKUP_FILTER],
        });
        if (!path) return { saved: false };
        return call('backup_export', { password, path });
      },
      preview: async (password: string) => {
        const path = onePath(await dialogs.open({ title: 'Файл бэкапа', filters: [BACKUP_FILTER] }));
        if (!path) return { previewed: false };
        const result = await call<Obj>('backup_preview', { password, path });
        return { ...result, previewed: true, path };
      },
      import: (password: string, path: string, expectedSha256: string, acceptedProxyCommands: number[]) =>
        call('backup_import', { password, path, expectedSha256, acceptedProxyCommands }),
    },
    policy: {
      status: () => call('policy_status'),
    },
    actionLog: {
      list: (limit?: number | null) => call('action_log_list', { limit: limit ?? null }),
      verify: () => call('action_log_verify'),
      status: () => call('action_log_status'),
      exportAll: async () => {
        const path = await dialogs.save({
          title: 'Выгрузить журнал действий',
          defaultPath: `vornik-actions-${utcDate(now())}.jsonl`,
          filters: [{ name: 'JSON Lines', extensions: ['jsonl'] }],
        });
        if (!path) return { saved: false };
        const count = await call('action_log_export', { path });
        return { saved: true, path, count };
      },
    },
    tasks: {
      list: <T = unknown[]>() => call<T>('tasks_list'),
      save: <T = Obj>(t: unknown) => call<T>('tasks_save', { t }),
      remove: (id: string) => call('tasks_delete', { id }),
      exportTo: async (id: string, name: string) => {
        const path = await dialogs.save({ title: 'Выгрузить задачу', defaultPath: `${name}.vornik-task.json`, filters: [TASK_FILTER] });
        if (!path) return { saved: false };
        await call('tasks_export', { id, path });
        return { saved: true, path };
      },
      importFrom: async () => {
        const path = onePath(await dialogs.open({ title: 'Загрузить задачу', multiple: false, filters: [TASK_FILTER] }));
        if (!path) return { imported: false };
        const r = await call<{ task: unknown; missing: string[] }>('tasks_import', { path });
        return { imported: true, task: r.task, missing: r.missing };
      },
      runs: <T = unknown[]>() => call<T>('task_runs_list'),
      run: <T = unknown>(task: unknown, runId: string, dryRun: boolean) => call<T>('tasks_run', { task, runId, dryRun }),
      cancel: (runId: string) => call('tasks_cancel', { runId }),
      onProgress: <T = unknown>(h: EventHandler<T>) => bridge.listen('task-progress', h),
    },
    session: {
      openSsh: (p: Obj) => call<string>('session_open_ssh', { p }),
      openLocal: (p: Obj) => call<string>('session_open_local', { p }),
      openSerial: (p: Obj) => call<string>('session_open_serial', { p }),
      openTcp: (p: Obj) => call<string>('session_open_tcp', { p }),
      ping: (id: string) => call<number | null>('session_ping', { id }),
      metricsHistory: <T = unknown>(id: string) => call<T>('session_metrics_history', { id }),
      healthThresholds: <T = unknown>(id: string) => call<T>('session_health_thresholds', { id }),
      monitor: <T = unknown>(id: string) => call<T>('session_monitor', { id }),
      sysinfo: <T = unknown>(id: string) => call<T>('session_sysinfo', { id }),
      replay: (id: string) => call<string>('session_replay', { id }),
      claim: (id: string, windowLabel: string) => call('session_claim', { id, windowLabel }),
      logStatus: (id: string) => call<unknown>('session_log_status', { id }),
      logToggle: (id: string, title: string) => call<unknown>('session_log_toggle', { id, title }),
      // Keystrokes and pastes go in order, one call at a time per session; a piece the
      // session has no room for yet is sent again (see terminal/input). Sizes are
      // fire-and-forget, and a session's end arrives as "session-exit".
      write: (id: string, data: string): void => input.write(id, data),
      resize: (p: { id: string; cols: number; rows: number }): void => {
        call('session_resize', { p }).catch(() => {});
      },
      close: (id: string) => call('session_close', { id }),
      respondHostKey: (requestId: string, accept: boolean) => call('session_hostkey_respond', { requestId, accept }),
      respondKi: (id: string, answers: string[]) => call('session_ki_respond', { id, answers }),
      onData: <T = unknown>(h: EventHandler<T>) => bridge.listen('session-data', h),
      onExit: <T = unknown>(h: EventHandler<T>) => bridge.listen('session-exit', h),
      onStatus: <T = unknown>(h: EventHandler<T>) => bridge.listen('session-status', h),
      onKi: <T = unknown>(h: EventHandler<T>) => bridge.listen('session-ki', h),
      onHostKey: <T = unknown>(h: EventHandler<T>) => bridge.listen('session-hostkey', h),
    },
    docker: {
      list: <T = unknown>(id: string) => call<T>('docker_list', { id }),
      action: <T = unknown>(id: string, containerId: string, action: string) => call<T>('docker_action', { id, containerId, action }),
      stats: <T = unknown>(id: string, containerId: string) => call<T>('docker_stats', { id, containerId }),
      statsAll: <T = unknown>(id: string) => call<T>('docker_stats_all', { id }),
      files: <T = unknown>(id: string, containerId: string, path: string) => call<T>('docker_container_files', { id, containerId, path }),
      logs: <T = unknown>(id: string, containerId: string) => call<T>('docker_logs', { id, containerId }),
      logsCancel: (id: string, containerId: string | null) => call('docker_logs_cancel', { id, containerId }),
      composeList: <T = unknown>(id: string) => call<T>('docker_compose_list', { id }),
      composeRegister: <T = unknown>(id: string, composeFile: string) => call<T>('docker_compose_register', { id, composeFile }),
      composePs: <T = unknown>(id: string, composeFile: string, project: string) => call<T>('docker_compose_ps', { id, composeFile, project }),
      composeAction: <T = unknown>(id: string, composeFile: string, project: string, action: string, service: string | null) =>
        call<T>('docker_compose_action', { id, composeFile, project, action, service }),
      composeRead: <T = unknown>(id: string, composeFile: string) => call<T>('docker_compose_read', { id, composeFile }),
      composeLogs: <T = unknown>(id: string, composeFile: string, project: string, service: string) =>
        call<T>('docker_compose_logs', { id, composeFile, project, service }),
      composeLogsCancel: (id: string, composeFile: string | null, service: string | null) =>
        call('docker_compose_logs_cancel', { id, composeFile, service }),
      onLogs: <T = unknown>(h: EventHandler<T>) => bridge.listen('docker-logs', h),
    },
    workspace: {
      platform: <T = unknown>(sessionId: string) => call<T>('workspace_platform', { sessionId }),
      processes: <T = unknown>(sessionId: string) => call<T>('workspace_processes', { sessionId }),
      kill: <T = unknown>(sessionId: string, pid: number) => call<T>('workspace_kill', { sessionId, pid }),
      services: <T = unknown>(sessionId: string) => call<T>('workspace_services', { sessionId }),
      serviceAction: <T = unknown>(sessionId: string, name: string, action: string, sudoPassword?: string | null) =>
        call<T>('workspace_service_action', { sessionId, name, action, sudoPassword: sudoPassword ?? null }),
      logs: <T = unknown>(sessionId: string) => call<T>('workspace_logs', { sessionId }),
    },
    tunnel: {
      listStatus: <T = unknown>(sessionId: string) => call<T>('tunnel_list_status', { sessionId }),
      open: (sessionId: string, tunnelId: string) => call('tunnel_open', { sessionId, tunnelId }),
      close: (sessionId: string, tunnelId: string) => call('tunnel_close', { sessionId, tunnelId }),
      onStatus: <T = unknown>(h: EventHandler<T>) => bridge.listen('tunnel-status', h),
    },
    db: {
      open: <T = unknown>(sessionId: string, params: Obj) => call<T>('db_open', { sessionId, params }),
      query: <T = unknown>(id: string, text: string) => call<T>('db_query', { id, text }),
      cancel: (id: string) => call<boolean>('db_cancel', { id }),
      current: <T = unknown>(sessionId: string) => call<T>('db_current', { sessionId }),
      close: (id: string) => call('db_close', { id }),
    },
    telnet: {
      command: (id: string, name: string) => call('telnet_command', { id, name }),
    },
    serial: {
      ports: () => call('serial_ports'),
      sendBreak: (id: string) => call('serial_send_break', { id }),
      setSignal: (id: string, line: string, on: boolean) => call('serial_set_signal', { id, line, on }),
    },
    multi: {
      /** Without options neither limit is sent, so the native defaults apply. */
      exec: <T = unknown>(serverIds: string[], command: string, opts?: { concurrency?: number; timeoutSec?: number }) => {
        const args: Obj = { serverIds, command };
        if (opts?.concurrency !== undefined) args.concurrency = opts.concurrency;
        if (opts?.timeoutSec !== undefined) args.timeoutSec = opts.timeoutSec;
        return call<T>('multi_exec', args);
      },
      cancel: () => call('multi_exec_cancel'),
      onResult: <T = unknown>(h: EventHandler<T>) => bridge.listen('multi-exec-result', h),
    },
    keygen: {
      generate: (params: Obj) => call<{ privateKey: string; publicKey: string }>('keygen_generate', { params }),
      install: (sessionId: string, publicKey: string) => call('keygen_install', { sessionId, publicKey }),
      save: async (key: unknown, defaultName: string) => {
        const path = await dialogs.save({ title: 'Сохранить приватный ключ', defaultPath: defaultName });
        if (!path) return { saved: false };
        return call('keygen_save', { path, key });
      },
    },
    app: {
      paths: () => call<{ config: string; logs: string }>('app_paths'),
      installKind: () => call<string>('app_install_kind'),
      restart: () => call('plugin:process|restart'),
    },
    updater: {
      /** The offered version, or null when this one is the newest. */
      check: <T = unknown>() => call<T>('plugin:updater|check'),
      downloadAndInstall: () => call('plugin:updater|download_and_install'),
    },
    exportText: async (content: string, defaultName: string) => {
      const path = await dialogs.save({
        title: 'Сохранить отчёт',
        defaultPath: defaultName,
        filters: [{ name: 'Text', extensions: ['txt', 'log'] }],
      });
      if (!path) return { saved: false };
      await call('export_text_file', { path, content });
      return { saved: true, path };
    },
  };
}

export type Api = ReturnType<typeof createApi>;
