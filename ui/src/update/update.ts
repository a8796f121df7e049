// The update flow: the silent automatic check after start, the manual check of the
// settings dialog, and the question that leads to download, install and restart. No
// DOM here: the native side and the dialogs come in through `UpdateDeps`.

import type { MessageOptions } from '../bridge/dialogs';
import type { Timers } from '../settings/store';

/** What the updater's check answers when a newer version is offered. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export interface UpdateDeps {
  check(): Promise<UpdateInfo | null>;
  installKind(): Promise<string>;
  downloadAndInstall(): Promise<unknown>;
  restart(): Promise<unknown>;
  ask(text: string, opts: MessageOptions): Promise<boolean>;
  message(text: string, opts: MessageOptions): Promise<unknown>;
  copy(text: string): Promise<unknown>;
  errorText(e: unknown): string;
}

/** First check 3 s after start; after a failed check, again 30 s later and once more 180 s after that. */
export const AUTO_CHECK_DELAYS_MS = [3000, 30000, 180000] as const;

export const OFFLINE_TEXT = 'Закрытый контур включён - проверка обновлений отключена.';
export const UP_TO_DATE_TEXT = 'У вас последняя версия Vornik.';
export const UPDATE_TITLE = 'Обновление';
export const QUESTION_TITLE = 'Доступно обновление';
const INSTALL_LINE = 'Скачать, установить и перезапустить приложение?';
const PACKAGE_LINE = 'Vornik установлен из пакета, поэтому обновиться на месте нельзя - скачайте новый .deb со страницы релизов.';
const COPY_LINE = 'Скопировать ссылку?';
/** Where a package installation finds the new .deb. */
export const RELEASES_PAGE = 'https://vornik.dev/releases';

/** The kinds of installation that can replace themselves in place. */
export function updatesInPlace(kind: unknown): boolean {
  return kind === 'installer' || kind === 'appimage';
}

/** The question's text for an offered version, in the form the installation kind allows. */
export function updateQuestion(info: UpdateInfo, inPlace: boolean): string {
  const notes = typeof info.body === 'string' && info.body.trim() !== '' ? `\n\n${info.body}` : '';
  const head = `Доступна версия ${info.version} (у вас ${info.currentVersion}).${notes}`;
  return inPlace ? `${head}\n\n${INSTALL_LINE}` : `${head}\n\n${PACKAGE_LINE}\n\n${COPY_LINE}`;
}

function isUpdate(v: unknown): v is UpdateInfo {
  return typeof v === 'object' && v !== null && typeof (v as UpdateInfo).version === 'string';
}

/** Asks about an offered version and, on Yes, installs it and restarts (or copies the releases page). */
export async function offerUpdate(deps: UpdateDeps, info: UpdateInfo): Promise<void> {
  let inPlace = false;
  try {
    inPlace = updatesInPlace(await deps.installKind());
  } catch {
    inPlace = false;
  }
  const yes = await deps.ask(updateQuestion(info, inPlace), { title: QUESTION_TITLE, kind: 'info' });
  if (!yes) return;
  if (!inPlace) {
    await deps.copy(RELEASES_PAGE);
    return;
  }
  try {
    await deps.downloadAndInstall();
    await deps.restart();
  } catch (e) {
    await deps.message(`Ошибка установки обновления: ${deps.errorText(e)}`, { title: UPDATE_TITLE, kind: 'error' });
  }
}

/** The settings dialog's button: every outcome is said. */
export async function manualUpdateCheck(deps: UpdateDeps, offline: boolean): Promise<void> {
  if (offline) {
    await deps.message(OFFLINE_TEXT, { title: UPDATE_TITLE });
    return;
  }
  let found: UpdateInfo | null;
  try {
    const r = await deps.check();
    found = isUpdate(r) ? r : null;
  } catch (e) {
    await deps.message(`Не удалось проверить обновления: ${deps.errorText(e)}`, { title: UPDATE_TITLE, kind: 'error' });
    return;
  }
  if (!found) {
    await deps.message(UP_TO_DATE_TEXT, { title: UPDATE_TITLE });
    return;
  }
  await offerUpdate(deps, found);
}

/**
 * The main window's automatic check: silent, never while `offline()` holds (unreadable
 * settings count as offline). Returns the cancel function for the window's end.
 */
export function startAutomaticUpdateCheck(deps: UpdateDeps, offline: () => boolean, timers: Timers): () => void {
  let handle: unknown = null;
  let stopped = false;
  const attempt = (index: number) => {
    handle = timers.set(() => {
      handle = null;
      if (stopped || offline()) return;
      deps.check().then(
        (r) => {
          if (!stopped && isUpdate(r)) void offerUpdate(deps, r).catch(() => {});
        },
        () => {
          if (!stopped && index + 1 < AUTO_CHECK_DELAYS_MS.length) attempt(index + 1);
        },
      );
    }, AUTO_CHECK_DELAYS_MS[index]);
  };
  attempt(0);
  return () => {
    stopped = true;
    if (handle !== null) timers.clear(handle);
  };
}
