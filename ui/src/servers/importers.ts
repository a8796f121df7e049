// Which importers the interface offers, and how an import's answer is told.

export type ImporterId = 'sshConfig' | 'putty' | 'mobaxterm' | 'xshell' | 'securecrt';

export interface Importer {
  id: ImporterId;
  menu: string;
  empty: string;
  method: 'importSshConfig' | 'importPutty' | 'importMobaxterm' | 'importXshell' | 'importSecurecrt';
}

export const IMPORTERS: Importer[] = [
  { id: 'sshConfig', menu: 'Из ~/.ssh/config', empty: 'Импорт из ~/.ssh/config', method: 'importSshConfig' },
  { id: 'putty', menu: 'Из сессий PuTTY', empty: 'Импорт сессий PuTTY', method: 'importPutty' },
  { id: 'mobaxterm', menu: 'Из MobaXterm', empty: 'Импорт MobaXterm', method: 'importMobaxterm' },
  { id: 'xshell', menu: 'Из XShell', empty: 'Импорт XShell', method: 'importXshell' },
  { id: 'securecrt', menu: 'Из SecureCRT', empty: 'Импорт SecureCRT', method: 'importSecurecrt' },
];

/**
 * The importers to offer. The OpenSSH one always. On Windows every other one;
 * elsewhere the native importers read the clients' own stores on this machine,
 * so each is offered when its store is known to exist (`available`), and all of
 * them while that is not known. Until the platform answer arrives (null) all
 * are offered.
 */
export function offeredImporters(platform: string | null, available: ReadonlySet<ImporterId> | null): Importer[] {
  if (platform === null || platform === 'windows' || available === null) return IMPORTERS;
  return IMPORTERS.filter((i) => i.id === 'sshConfig' || available.has(i.id));
}

export function importMessage(answer: unknown): string {
  const a = (answer ?? {}) as { imported?: unknown; unresolvedJumps?: unknown; skipped?: unknown };
  const n = typeof a.imported === 'number' ? a.imported : 0;
  let text = n > 0 ? `Импортировано серверов: ${n}` : 'Новых серверов не нашлось - всё уже есть в списке.';
  if (Array.isArray(a.unresolvedJumps) && a.unresolvedJumps.length) {
    text +=
      '\n\nШлюз (ProxyJump) не распознан у серверов: ' +
      a.unresolvedJumps.map(String).join(', ') +
      '. Они добавлены с прямым подключением - укажите шлюз в карточке сервера.';
  }
  if (Array.isArray(a.skipped) && a.skipped.length) {
    text += '\n\nНе импортированы:\n' + a.skipped.map(String).join('\n');
  }
  return text;
}

/**
 * Where the native importers look for each client's store on Linux: relative to the home
 * folder, or ("documents/…") to the documents folder, which user-dirs.dirs may name in
 * the user's language (~/Документы).
 */
export const LINUX_STORES: Record<Exclude<ImporterId, 'sshConfig'>, string[]> = {
  putty: ['.putty/sessions'],
  securecrt: ['.vandyke/SecureCRT/Config/Sessions', '.config/VanDyke/Config/Sessions'],
  xshell: ['.config/NetSarang/Xshell/Sessions', 'documents/NetSarang Computer'],
  mobaxterm: ['.config/MobaXterm', 'documents/MobaXterm'],
};

export interface FolderProbe {
  home(): Promise<unknown>;
  /** The documents folder as the native side reads it; ~/Documents when it cannot say. */
  documents?(): Promise<unknown>;
  list(path: string): Promise<unknown>;
}

/**
 * The importers whose store folder exists, found through the local file
 * listing. Null when the listing cannot be asked at all (then every importer
 * stays offered and a missing store answers its own error text).
 */
export async function probeLinuxStores(probe: FolderProbe): Promise<Set<ImporterId> | null> {
  let home: string;
  try {
    const h = await probe.home();
    if (typeof h !== 'string' || !h) return null;
    home = h.replace(/\/+$/, '');
  } catch {
    return null;
  }
  let documents = `${home}/Documents`;
  const d = await probe.documents?.().catch(() => null);
  if (typeof d === 'string' && d.startsWith('/')) documents = d.replace(/\/+$/, '');
  const found = new Set<ImporterId>();
  for (const [id, rels] of Object.entries(LINUX_STORES) as [ImporterId, string[]][]) {
    for (const rel of rels) {
      const at = rel.startsWith('documents/') ? `${documents}/${rel.slice('documents/'.length)}` : `${home}/${rel}`;
      const ok = await probe.list(at).then(
        () => true,
        () => false,
      );
      if (ok) {
        found.add(id);
        break;
      }
    }
  }
  return found;
}
