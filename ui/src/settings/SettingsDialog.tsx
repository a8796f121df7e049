// "Настройки": every control writes its key at once through the settings
// store; keys the policy forces are shown disabled.

import { useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { THRESHOLD_METRICS, DEFAULT_THRESHOLDS } from '../servers/form';
import {
  checkPasswords,
  fontCaption,
  fontChoices,
  FONTS,
  fontListCaption,
  installedShells,
  passwordMinimum,
  listedNames,
  importSummary,
  knownHostsImportText,
  knownHostsLine,
  needsRepeat,
  PASSWORD_BUSY,
  PASSWORD_TITLES,
  policyLines,
  previewSummary,
  SFTP_COLUMNS,
  sftpColumns,
  sftpConcurrencyShown,
  shellChoices,
  skippedSettingsText,
  syslogPort,
  syslogToggle,
  thresholdPatch,
  THEMES,
  vaultOutcome,
  type BackupPreview,
  type PasswordAction,
  type PolicyStatus,
} from './logic';
import { conflicts, effectiveCombo, recordKey, SHORTCUTS, withBinding } from './shortcuts';
import type { SettingsStore } from './store';
import { manualUpdateCheck } from '../update/update';
import { updateDeps } from '../update/deps';
import { DialogBox } from '../app/Modal';
import { failed } from '../app/notice';
import { Icon } from '../icons/Icon';

const THRESHOLD_HINTS: Record<string, string> = {
  cpu: 'причиной становится, если держится выше порога пять минут подряд',
  mem: 'сколько занято от всей памяти',
  disk: 'каждый том проверяется отдельно',
  load: '1.0 - работы ровно столько, сколько ядер',
};

type Obj = Record<string, unknown>;

function Check({ label, k, settings, store, def = false, hint, disabled }: { label: string; k: string; settings: Obj; store: SettingsStore; def?: boolean; hint?: string; disabled?: boolean }) {
  const on = def ? settings[k] !== false : settings[k] === true;
  const locked = store.isLocked(k);
  return (
    <div className="check-block">
      <label className="check">
        <input type="checkbox" data-testid={`s-${k}`} checked={on} disabled={locked || disabled} onChange={(e) => store.change({ [k]: e.target.checked })} /> {label}
      </label>
      {hint && <div className="hint">{hint}</div>}
    </div>
  );
}

export interface SettingsDialogProps {
  api: Api;
  store: SettingsStore;
  settings: Obj;
  platform: string | null;
  policy: PolicyStatus | null;
  onOpenActionLog: () => void;
  onClose: () => void;
  /** The manual update check with its messages; the dialog only starts it. */
  onCheckUpdates?: () => Promise<void>;
}

/** Whether the page can draw a font family: text in it measures unlike both generic fallbacks. */
const fontProbe = new Map<string, boolean>();
function fontInstalled(family: string): boolean {
  const known = fontProbe.get(family);
  if (known !== undefined) return known;
  // Drawn outside a page (a server-side render) nothing can be measured: offer it.
  if (typeof document === 'undefined') return true;
  const ctx = document.createElement('canvas').getContext('2d');
  let has = true;
  if (ctx) {
    const width = (font: string) => {
      ctx.font = `32px ${font}`;
      return ctx.measureText('mmmmwwwwiiiill00OO').width;
    };
    has = width(`"${family}", monospace`) !== width('monospace') || width(`"${family}", serif`) !== width('serif');
  }
  fontProbe.set(family, has);
  return has;
}

/** Listings of the folders that hold the Linux shells; null until answered or on Windows. */
function useShellFolders(api: Api, platform: string | null): Map<string, Set<string>> | null {
  const [dirs, setDirs] = useState<Map<string, Set<string>> | null>(null);
  useEffect(() => {
    if (platform === null || platform === 'windows') return;
    let gone = false;
    const folders = ['/bin', '/usr/bin'];
    void Promise.all(folders.map((d) => api.localfs.list(d).then(listedNames, () => null))).then((lists) => {
      if (gone) return;
      const m = new Map<string, Set<string>>();
      lists.forEach((names, i) => names && m.set(folders[i]!, names));
      setDirs(m);
    });
    return () => {
      gone = true;
    };
  }, [api, platform]);
  return dirs;
}

const SECTIONS: [id: string, label: string][] = [
  ['s-sec-look', 'Вид и поведение'],
  ['s-sec-sftp', 'SFTP-проводник'],
  ['s-sec-thresholds', 'Пороги обзора'],
  ['s-sec-keys', 'Горячие клавиши'],
  ['s-sec-security', 'Безопасность и хранение'],
  ['s-sec-log', 'Журнал действий'],
  ['s-sec-hosts', 'Ключи серверов'],
  ['s-sec-updates', 'Обновления'],
  ['s-sec-profile', 'Профиль и логи'],
];

export function SettingsDialog(props: SettingsDialogProps) {
  const { api, store, settings, platform, policy } = props;
  const [vault, setVault] = useState<{ enabled?: boolean; locked?: boolean } | null>(null);
  const [form, setForm] = useState<null | { action: PasswordAction; password: string; repeat: string; busy: boolean; error?: string }>(null);
  const [secNote, setSecNote] = useState<string | null>(null);
  const [preview, setPreview] = useState<null | (BackupPreview & { password: string; allowed: number[]; busy: boolean })>(null);
  const [logStatus, setLogStatus] = useState<{ writeFailed?: number; lastWriteError?: string | null } | null>(null);
  const [hosts, setHosts] = useState<{ host: string; fingerprint: string }[]>([]);
  const [hostsNote, setHostsNote] = useState<string | null>(null);
  const [paths, setPaths] = useState<{ config: string; logs: string } | null>(null);
  const [version, setVersion] = useState('');
  const [recording, setRecording] = useState<string | null>(null);
  const [updating, setUpdating] = useState(false);
  const [thText, setThText] = useState<Record<string, string>>({});

  const readVault = () => api.vault.status().then((v) => setVault(v as { enabled?: boolean }), () => setVault(null));
  const readHosts = () =>
    api.knownHosts.list().then(
      (l) => setHosts(Array.isArray(l) ? (l as { host: string; fingerprint: string }[]) : []),
      (e) => setHostsNote(errorText(e)),
    );
  useEffect(() => {
    void readVault();
    void readHosts();
    api.actionLog.status().then((s) => setLogStatus(s as typeof logStatus), () => {});
    api.app.paths().then(setPaths, () => {});
    api.invoke<string>('plugin:app|version').then((v) => setVersion(String(v)), () => {});
  }, [api]);

  // The shortcut recorder takes the next key press wherever the focus is.
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = recordKey(e);
      if (r.kind === 'wait') return;
      const kb = settings.keybindings as Obj | undefined;
      if (r.kind === 'set') store.change({ keybindings: withBinding(kb, recording, r.combo) });
      if (r.kind === 'reset') store.change({ keybindings: withBinding(kb, recording, null) });
      setRecording(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording, settings.keybindings, store]);

  const submitPassword = async () => {
    if (!form || form.busy) return;
    const check = checkPasswords(form.action, form.password, form.repeat);
    if (check === '') return;
    if (check) {
      setForm({ ...form, error: check });
      return;
    }
    const { action, password } = form;
    setForm({ ...form, busy: true, error: undefined });
    // A refused password keeps the form open with what was typed, the reason shown in it.
    const refused = (text: string) => {
      setForm((f) => (f ? { ...f, busy: false, error: text } : f));
      void readVault();
    };
    try {
      if (action === 'enable' || action === 'disable') {
        const out = action === 'enable' ? vaultOutcome(await api.vault.enable(password), 'Мастер-пароль включён') : vaultOutcome(await api.vault.disable(password), 'Мастер-пароль отключён');
        if (!out.ok) return refused(out.text);
        setSecNote(out.text);
      } else if (action === 'export') {
        const r = (await api.backup.export(password)) as { saved?: boolean; path?: string };
        setSecNote(r && r.saved !== false && r.path ? `Бэкап сохранён: ${r.path}` : 'Отменено');
      } else {
        const r = (await api.backup.preview(password)) as BackupPreview & { previewed?: boolean };
        if (!r.previewed) setSecNote('Отменено');
        else {
          setSecNote(null);
          setPreview({ ...r, password, allowed: [], busy: false });
        }
      }
      setForm(null);
    } catch (e) {
      return refused(errorText(e));
    }
    void readVault();
  };

  const doImport = async () => {
    if (!preview) return;
    setPreview({ ...preview, busy: true });
    try {
      const r = (await api.backup.import(preview.password, preview.path ?? '', preview.contentSha256 ?? '', preview.allowed)) as Parameters<typeof importSummary>[0];
      const skipped = skippedSettingsText(r);
      setSecNote(skipped ? `${importSummary(r)}\n${skipped}` : importSummary(r));
      setPreview(null);
    } catch (e) {
      setSecNote(errorText(e));
      setPreview((p) => (p ? { ...p, busy: false } : p));
    }
  };

  const checkUpdates = async () => {
    setUpdating(true);
    try {
      if (props.onCheckUpdates) await props.onCheckUpdates();
      else await manualUpdateCheck(updateDeps(api), settings.offline === true);
    } catch {
      // A failing message dialog has nothing more to say.
    } finally {
      setUpdating(false);
    }
  };

  const shells = shellChoices(platform);
  const shellDirs = useShellFolders(api, platform);
  const th = (settings.healthThresholds ?? {}) as Record<string, { warn?: number; bad?: number }>;
  const kb = settings.keybindings as Obj | undefined;
  const clash = conflicts(kb);
  const syslog = (settings.actionLogSyslog ?? {}) as { enabled?: boolean; host?: string; port?: number; protocol?: string };
  const logOn = settings.actionLog !== false;
  const requireMaster = policy?.requireMasterPassword === true;
  const fontSize = typeof settings.fontSize === 'number' ? settings.fontSize : 14;
  const theme = typeof settings.theme === 'string' && THEMES.includes(settings.theme) ? settings.theme : 'GitHub Dark';
  const font = typeof settings.fontFamily === 'string' ? settings.fontFamily : FONTS[0];

  // The section list: the section whose title was last scrolled past is marked.
  const body = useRef<HTMLDivElement | null>(null);
  const [shownSection, setShownSection] = useState<string>(SECTIONS[0][0]);
  const onBodyScroll = () => {
    const el = body.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    let current = SECTIONS[0][0];
    for (const t of el.querySelectorAll<HTMLElement>('[data-section]')) if (t.getBoundingClientRect().top - top <= 24) current = t.id;
    setShownSection(current);
  };

  // The password form opens under the section whose button asked for it.
  const passwordForm = form && (
    <div className="password-form" data-testid="s-password-form">
      <div className="col-title">{PASSWORD_TITLES[form.action]}</div>
      <input
        autoFocus
        type="password"
        data-testid="s-pw1"
        value={form.password}
        onChange={(e) => setForm({ ...form, password: e.target.value })}
        onKeyDown={(e) => (e.key === 'Enter' ? void submitPassword() : e.key === 'Escape' && (e.preventDefault(), setForm(null)))}
      />
      {passwordMinimum(form.action) && (
        <div className="hint" data-testid="s-pw-minimum">
          {passwordMinimum(form.action)}
        </div>
      )}
      {needsRepeat(form.action) && (
        <input
          type="password"
          placeholder="Повторите пароль"
          data-testid="s-pw2"
          value={form.repeat}
          onChange={(e) => setForm({ ...form, repeat: e.target.value })}
          onKeyDown={(e) => (e.key === 'Enter' ? void submitPassword() : e.key === 'Escape' && (e.preventDefault(), setForm(null)))}
        />
      )}
      {form.error && (
        <div className="error" data-testid="s-pw-error">
          {form.error}
        </div>
      )}
      <div className="row">
        <button type="button" onClick={() => setForm(null)}>
          Отмена
        </button>
        <button type="button" className="primary" data-testid="s-pw-ok" disabled={form.busy} onClick={() => void submitPassword()}>
          {form.busy ? <><Icon name="refresh" className="icon-spin" /> {PASSWORD_BUSY[form.action]}</> : 'OK'}
        </button>
      </div>
    </div>
  );
  const vaultForm = form && (form.action === 'enable' || form.action === 'disable') ? passwordForm : null;
  const backupForm = form && (form.action === 'export' || form.action === 'import') ? passwordForm : null;

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <DialogBox onCancel={props.onClose} className="modal huge settings" aria-label="Настройки" data-testid="settings">
        <div className="modal-title">Настройки</div>
        <div className="settings-layout">
        <nav className="settings-nav" aria-label="Разделы настроек" data-testid="s-nav">
          {SECTIONS.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className={shownSection === id ? 'on' : undefined}
              data-testid={`s-nav-${id}`}
              onClick={() => {
                body.current?.querySelector(`#${id}`)?.scrollIntoView({ block: 'start' });
                setShownSection(id);
              }}
            >
              {label}
            </button>
          ))}
        </nav>
        <div className="settings-body" ref={body} onScroll={onBodyScroll} data-testid="s-body">
          {policyLines(policy).map((l, i) => (
            <div key={i} className="policy-line" data-testid="s-policy">
              {l}
            </div>
          ))}

          <div className="section-title" id="s-sec-look" data-section="">Вид и поведение</div>
          <label className="form-field">
            <span className="form-field-label">Цветовая схема</span>
            <select data-testid="s-theme" value={theme} disabled={store.isLocked('theme')} onChange={(e) => store.change({ theme: e.target.value })}>
              {THEMES.map((t) => (
                <option key={t}>{t}</option>
              ))}
            </select>
          </label>
          <label className="form-field">
            <span className="form-field-label">Шрифт</span>
            <select value={font} disabled={store.isLocked('fontFamily')} onChange={(e) => store.change({ fontFamily: e.target.value })}>
              {fontChoices(font, fontInstalled).map((f) => (
                <option key={f} value={f}>
                  {platform === 'windows' ? fontCaption(f) : fontListCaption(f, fontInstalled)}
                </option>
              ))}
            </select>
          </label>
          <label className="form-field">
            <span className="form-field-label">{`Размер шрифта: ${fontSize}px`}</span>
            <input type="range" min={8} max={32} value={fontSize} disabled={store.isLocked('fontSize')} onChange={(e) => store.change({ fontSize: Number(e.target.value) })} />
          </label>

          <Check label="Открывать локальный терминал при запуске" k="openLocalOnStart" settings={settings} store={store} />
          <Check label="Авто-переподключение SSH при обрыве (до 5 попыток)" k="autoReconnect" settings={settings} store={store} />
          <Check label="Сворачивать список серверов при открытии подключения" k="autoCollapseSidebarOnConnect" def settings={settings} store={store} />
          <Check
            label="Сворачивать панель инструментов при подключении"
            k="autoCollapseWorkspaceRailOnConnect"
            settings={settings}
            store={store}
            hint="Панель остаётся в виде иконок; её можно свернуть или развернуть кнопкой в заголовке."
          />
          <Check
            label="Перехватывать сочетания клавиш в окне RDP"
            k="rdpCaptureShortcuts"
            def
            settings={settings}
            store={store}
            hint="Пока холст RDP в фокусе, сочетания Vornik уходят на сервер, а на Windows - и системные: Win, Alt+Tab, Ctrl+Esc. Вернуть клавиатуру Windows: Ctrl+Alt+Pause или Ctrl+Alt+Home."
          />
          <Check
            label="Сворачивать в трей при закрытии окна"
            k="closeToTray"
            def
            settings={settings}
            store={store}
            hint="Сессии и передачи продолжают работать. Выйти - через значок в трее или палитру команд."
          />
          <Check label="Восстанавливать вкладки при запуске" k="restoreTabsOnStart" settings={settings} store={store} />
          <Check label="Сохранять расположение доп. панелей после перезапуска" k="restoreAuxOnStart" settings={settings} store={store} hint="Откреплённые окна откроются на прежних местах." />
          <div className="check-block">
            <label className="check">
              <input
                type="checkbox"
                data-testid="s-density"
                checked={settings.density === 'compact'}
                disabled={store.isLocked('density')}
                onChange={(e) => store.change({ density: e.target.checked ? 'compact' : 'comfortable' })}
              />{' '}
              Компактный режим (плотнее интерфейс)
            </label>
          </div>
          <Check
            label="Отдельные кнопки на панели задач для откреплённых окон"
            k="auxInTaskbar"
            settings={settings}
            store={store}
            hint="По умолчанию все окна под одной кнопкой. Уже открытые окна нужно переоткрыть."
          />
          <Check
            label="Закрытый контур: не обращаться в интернет"
            k="offline"
            settings={settings}
            store={store}
            hint="Отключает проверку обновлений - единственный внешний запрос приложения. Обновляться придётся вручную."
          />

          <label className="form-field">
            <span className="form-field-label">{`Параллельных SFTP-передач: ${sftpConcurrencyShown(settings.sftpConcurrency)}`}</span>
            <input
              type="range"
              min={1}
              max={8}
              value={sftpConcurrencyShown(settings.sftpConcurrency)}
              disabled={store.isLocked('sftpConcurrency')}
              onChange={(e) => store.change({ sftpConcurrency: Number(e.target.value) })}
            />
            <span className="hint">Сколько файлов копируется одновременно.</span>
          </label>

          <div className="section-title" id="s-sec-sftp" data-section="">SFTP-проводник</div>
          <div className="hint">Какие колонки показывать. Имя выключить нельзя.</div>
          <div className="row wrap">
            {SFTP_COLUMNS.map(([k, l]) => (
              <label key={k} className="check">
                <input
                  type="checkbox"
                  checked={k === 'name' || (settings.sftpColOn as Obj | undefined)?.[k] !== false}
                  disabled={k === 'name'}
                  onChange={(e) => store.change({ sftpColOn: sftpColumns(settings.sftpColOn, k, e.target.checked) })}
                />{' '}
                {l}
              </label>
            ))}
          </div>

          <label className="form-field">
            <span className="form-field-label">{shells.label}</span>
            <select value={typeof settings.localShell === 'string' ? settings.localShell : 'auto'} onChange={(e) => store.change({ localShell: e.target.value })}>
              {(platform === 'windows' ? shells.options : installedShells(shells.options, shellDirs, settings.localShell)).map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label className="form-field">
            <span className="form-field-label">Внешний редактор</span>
            <input
              data-testid="s-externalEditor"
              value={typeof settings.externalEditor === 'string' ? settings.externalEditor : ''}
              placeholder={platform === 'windows' ? 'например C:\\Program Files\\Notepad++\\notepad++.exe' : 'например /usr/bin/gedit'}
              disabled={store.isLocked('externalEditor')}
              onChange={(e) => store.change({ externalEditor: e.target.value })}
            />
            <span className="hint">
              {`Чем открывать файл по кнопке «Открыть в редакторе». Путь отдаётся программе отдельным доводом, поэтому скачанный файл не запускается сам. Пусто - ${
                platform === 'windows' ? 'Блокнот' : 'первый найденный редактор системы'
              }.`}
            </span>
          </label>

          <div className="section-title" id="s-sec-thresholds" data-section="">Пороги обзора сервера</div>
          <div className="hint">С какого значения обзор говорит «внимание» и «плохо». Действуют на все серверы; в карточке сервера можно задать свои.</div>
          {THRESHOLD_METRICS.map((m) => (
            <div key={m.key} className="threshold-row">
              <span title={THRESHOLD_HINTS[m.key]}>{m.label}</span>
              {(['warn', 'bad'] as const).map((w) => {
                const key = `${m.key}.${w}`;
                const val = th[m.key]?.[w] ?? DEFAULT_THRESHOLDS[m.key][w];
                return (
                  <label key={w} className="check">
                    {w === 'warn' ? 'внимание с' : 'плохо с'}
                    <input
                      inputMode="decimal"
                      data-testid={`s-th-${m.key}-${w}`}
                      value={thText[key] ?? String(val)}
                      onChange={(e) => {
                        const text = e.target.value;
                        setThText((t) => ({ ...t, [key]: text }));
                        const patch = thresholdPatch(settings.healthThresholds, m.key, w, text);
                        if (patch) store.change({ healthThresholds: patch });
                      }}
                    />
                  </label>
                );
              })}
              <span className="hint">{THRESHOLD_HINTS[m.key]}</span>
            </div>
          ))}
          <button
            type="button"
            onClick={() => {
              setThText({});
              store.change({ healthThresholds: {} });
            }}
          >
            Вернуть умолчания
          </button>

          <div className="section-title" id="s-sec-keys" data-section="">Горячие клавиши</div>
          <div className="hint">При записи: Esc - отмена, Backspace - сброс к умолчанию.</div>
          <table className="shortcuts">
            <tbody>
              {SHORTCUTS.map((s) => {
                const combo = effectiveCombo(s.id, kb);
                const bad = clash.has(s.id);
                return (
                  <tr key={s.id} data-testid="s-shortcut" data-id={s.id}>
                    <td>{s.label}</td>
                    <td>
                      <button
                        type="button"
                        className={bad ? 'combo conflict' : 'combo'}
                        title={bad ? 'Конфликт: комбинация занята другим действием' : 'Нажмите, чтобы изменить'}
                        disabled={store.isLocked('keybindings')}
                        onClick={() => setRecording(s.id)}
                      >
                        {recording === s.id ? 'Нажмите клавиши…' : bad ? <>{combo} <Icon name="warning" /></> : combo}
                      </button>
                    </td>
                    <td>
                      {typeof kb?.[s.id] === 'string' && (
                        <button type="button" title="Сбросить к умолчанию" onClick={() => store.change({ keybindings: withBinding(kb, s.id, null) })}>
                          <Icon name="reset" />
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>

          <div className="section-title big" id="s-sec-security" data-section="">Безопасность и хранение</div>
          <div className="section-title">Мастер-пароль</div>
          <div data-testid="s-vault-state">{vault?.enabled ? 'Включён - спрашивается при запуске' : 'Доп. шифрование секретов поверх системного'}</div>
          {requireMaster && vault && !vault.enabled && (
            <div className="warn">Обязателен по политике администратора - включите: пока он выключен, пароли не сохраняются.</div>
          )}
          {vault?.enabled ? (
            <button
              type="button"
              data-testid="s-vault-disable"
              disabled={requireMaster}
              title={requireMaster ? 'Мастер-пароль обязателен по политике администратора' : undefined}
              onClick={() => setForm({ action: 'disable', password: '', repeat: '', busy: false })}
            >
              Отключить
            </button>
          ) : (
            <button type="button" data-testid="s-vault-enable" onClick={() => setForm({ action: 'enable', password: '', repeat: '', busy: false })}>
              Включить
            </button>
          )}
          {vaultForm}

          <div className="section-title">Резервная копия</div>
          <div className="hint">Зашифрованный бэкап серверов, настроек, сниппетов, профилей и задач.</div>
          <div className="hint">Файлы SSH-ключей в него не входят - перенесите их отдельно, пути к ним при восстановлении подставятся автоматически.</div>
          <div className="row">
            <button type="button" data-testid="s-backup-export" onClick={() => setForm({ action: 'export', password: '', repeat: '', busy: false })}>
              Экспорт
            </button>
            <button type="button" data-testid="s-backup-import" onClick={() => setForm({ action: 'import', password: '', repeat: '', busy: false })}>
              Импорт
            </button>
          </div>
          {backupForm}
          {secNote && (
            <div className="note" data-testid="s-sec-note">
              {secNote}
            </div>
          )}
          {preview && (
            <div className="preview" data-testid="s-preview">
              <div className="col-title">Проверьте бэкап перед импортом</div>
              <div data-testid="s-preview-summary">{previewSummary(preview)}</div>
              {Array.isArray(preview.proxyCommands) && preview.proxyCommands.length > 0 && (
                <>
                  <div className="hint">Команды-посредники запускают локальные программы при подключении. Они выключены, пока вы не разрешите каждую отдельно.</div>
                  {preview.proxyCommands.map((pc) => (
                    <label key={pc.serverIndex} className="check">
                      <input
                        type="checkbox"
                        checked={preview.allowed.includes(pc.serverIndex)}
                        onChange={(e) =>
                          setPreview({
                            ...preview,
                            allowed: e.target.checked ? [...preview.allowed, pc.serverIndex] : preview.allowed.filter((i) => i !== pc.serverIndex),
                          })
                        }
                      />{' '}
                      {`Разрешить для «${pc.name ?? ''}»: `}
                      <code>{pc.command}</code>
                    </label>
                  ))}
                </>
              )}
              <div className="row">
                <button type="button" onClick={() => setPreview(null)}>
                  Отмена
                </button>
                <button type="button" className="primary" data-testid="s-preview-import" disabled={preview.busy} onClick={() => void doImport()}>
                  {preview.busy ? 'Импортирую…' : 'Импортировать'}
                </button>
              </div>
            </div>
          )}

          <div className="section-title" id="s-sec-log" data-section="">Журнал действий</div>
          <Check label="Вести журнал действий" k="actionLog" def settings={settings} store={store} />
          {logStatus && (logStatus.writeFailed ?? 0) > 0 && (
            <div className="warn">{`Журнал не пишется: ${logStatus.lastWriteError || 'причина неизвестна'}. Записей не легло: ${logStatus.writeFailed}.`}</div>
          )}
          <div className="hint">
            Подключения, файлы, службы, контейнеры, базы, Fleet, задачи и строки, набранные в терминале. Строка после запроса пароля не пишется. Каждая запись ссылается на
            предыдущую по хешу: удалённую или изменённую запись найдёт проверка. Выключение пишется в журнал последней записью.
          </div>
          <label className="check">
            <input
              type="checkbox"
              data-testid="s-syslog"
              checked={syslog.enabled === true}
              disabled={!logOn || store.isLocked('actionLogSyslog')}
              onChange={(e) => store.change({ actionLogSyslog: syslogToggle(settings.actionLogSyslog, e.target.checked) })}
            />{' '}
            Отправлять записи в syslog
          </label>
          {syslog.enabled === true && (
            <div className="row wrap">
              <input
                placeholder="адрес syslog или SIEM"
                value={syslog.host ?? ''}
                disabled={store.isLocked('actionLogSyslog')}
                onChange={(e) => store.change({ actionLogSyslog: { ...syslog, host: e.target.value } })}
              />
              <input
                className="port"
                defaultValue={String(syslog.port ?? 514)}
                disabled={store.isLocked('actionLogSyslog')}
                onChange={(e) => store.change({ actionLogSyslog: { ...syslog, port: syslogPort(e.target.value) } })}
              />
              <select
                value={syslog.protocol === 'tcp' ? 'tcp' : 'udp'}
                disabled={store.isLocked('actionLogSyslog')}
                onChange={(e) => store.change({ actionLogSyslog: { ...syslog, protocol: e.target.value } })}
              >
                <option value="udp">UDP</option>
                <option value="tcp">TCP</option>
              </select>
              <div className="hint">
                RFC 5424, local0.info, запись целиком в JSON. Без шифрования: для отправки через недоверенную сеть нужен ретранслятор с TLS на своей стороне.
              </div>
            </div>
          )}
          <button type="button" data-testid="s-open-log" onClick={props.onOpenActionLog}>
            Открыть журнал
          </button>

          <div className="section-title" id="s-sec-hosts" data-section="">Ключи серверов (known hosts)</div>
          <div className="col-title">Запомненные отпечатки</div>
          <div data-testid="s-hosts-line">{knownHostsLine(hosts.length)}</div>
          <div className="hint">
            Можно перенести уже доверенные из <code>~/.ssh/known_hosts</code>.
          </div>
          <button
            type="button"
            data-testid="s-hosts-import"
            onClick={() =>
              api.knownHosts.importOpenssh().then(
                (r) => {
                  setHostsNote(knownHostsImportText(r));
                  void readHosts();
                },
                (e) => setHostsNote(errorText(e)),
              )
            }
          >
            Импорт
          </button>
          {hostsNote && <div className="note">{hostsNote}</div>}
          {hosts.map((h) => (
            <div key={h.host} className="member" data-testid="s-host">
              <span className="grow">{h.host}</span>
              <code>{h.fingerprint}</code>
              <button
                type="button"
                title="Забыть этот хост"
                onClick={() =>
                  api.knownHosts.forget(h.host).then(
                    () => {
                      setHostsNote(`Забыт: ${h.host}`);
                      void readHosts();
                    },
                    (e) => setHostsNote(errorText(e)),
                  )
                }
              >
                <Icon name="close" />
              </button>
            </div>
          ))}

          <div className="section-title" id="s-sec-updates" data-section="">Обновления</div>
          <div>{`Vornik ${version}`}</div>
          <div className="hint">Проверить наличие новой версии и обновиться</div>
          <button type="button" disabled={updating} onClick={() => void checkUpdates()}>
            {updating ? 'Проверяю…' : 'Проверить обновления'}
          </button>

          <div className="section-title" id="s-sec-profile" data-section="">Профиль и логи</div>
          <div className="row">
            <code data-testid="s-config-path">{paths?.config ?? ''}</code>
            <button type="button" onClick={() => paths && void api.clipboard.write(paths.config).catch(failed('Не удалось скопировать в буфер обмена'))}>
              Скопировать путь
            </button>
          </div>
        </div>
        </div>
        <div className="modal-actions">
          <button type="button" className="primary" data-testid="s-done" onClick={props.onClose}>
            Готово
          </button>
        </div>
      </DialogBox>
    </div>
  );
}
