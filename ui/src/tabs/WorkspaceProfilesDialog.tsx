import { useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Modal } from '../app/Modal';
import type { SavedTab, ServerRef } from './model';
import { nameProblem, profileSummary, sortProfiles, type WorkspaceProfile } from './profiles';

interface Props {
  api: Api;
  servers: ServerRef[];
  /** The saved-layout form of the current terminal tabs. */
  current: SavedTab[];
  /** Opens the profile's tabs; resolves to an error text when nothing could be opened. */
  open(p: WorkspaceProfile, instead: boolean): Promise<string | null>;
  onClose(): void;
}

const isProfile = (v: unknown): v is WorkspaceProfile =>
  typeof v === 'object' && v !== null && typeof (v as WorkspaceProfile).name === 'string' && Array.isArray((v as WorkspaceProfile).tabs);

export function WorkspaceProfilesDialog({ api, servers, current, open, onClose }: Props) {
  const [list, setList] = useState<WorkspaceProfile[] | null>(null);
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);

  const reload = () =>
    api.workspaces.list().then(
      (v) => setList(sortProfiles(Array.isArray(v) ? (v as unknown[]).filter(isProfile) : [])),
      (e) => {
        setList([]);
        setError(errorText(e));
      },
    );
  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  const problem = name ? nameProblem(name, list ?? []) : null;
  const n = current.length;
  const canSave = n > 0 && !!name.trim() && !problem;

  const save = async () => {
    if (!canSave) return;
    try {
      await api.workspaces.save({ name: name.trim(), tabs: current, savedAt: Date.now() });
      setName('');
      await reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const overwrite = async (p: WorkspaceProfile) => {
    if (!(await api.dialogs.confirm(`Заменить содержимое «${p.name}» текущими вкладками (${n})?`).catch(() => false))) return;
    try {
      await api.workspaces.save({ ...p, tabs: current, savedAt: Date.now() });
      await reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const remove = async (p: WorkspaceProfile) => {
    if (!(await api.dialogs.confirm(`Удалить профиль «${p.name}»? Открытые вкладки это не закроет.`).catch(() => false))) return;
    try {
      await api.workspaces.remove(String(p.id ?? ''));
      await reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const doOpen = async (p: WorkspaceProfile, instead: boolean) => {
    const failure = await open(p, instead);
    if (failure === null) onClose();
    else if (failure) setError(failure);
  };

  return (
    <Modal title="Профили рабочего пространства" onOutside={onClose} testId="profiles-dialog" wide>
      <div className="hint">
        Профиль запоминает вкладки терминалов, их разбиение на панели и открытые инструменты. Паролей в нём нет - только ссылки на серверы.
      </div>
      <div className="hrow" style={{ marginTop: 10 }}>
        <input
          className={problem ? 'field invalid' : 'field'}
          placeholder="Название, например «Продакшн»"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && void save()}
        />
        <button type="button" className="btn primary" disabled={!canSave} onClick={() => void save()}>
          Сохранить текущие ({n})
        </button>
      </div>
      {problem && <div className="error">{problem}</div>}
      {n === 0 && <div className="hint">Открытых вкладок терминалов нет - сохранять нечего.</div>}
      {error && <div className="error">{error}</div>}
      <div className="profile-list">
        {list === null && <div className="muted">Загружаю…</div>}
        {list && list.length === 0 && <div className="muted">Профилей пока нет.</div>}
        {list?.map((p) => (
          <div key={String(p.id ?? p.name)} className="profile-item">
            <div>
              <div>{p.name}</div>
              <div className="muted">
                {[profileSummary(p, servers), new Date(p.savedAt).toLocaleString('ru-RU')].join(' · ')}
              </div>
            </div>
            <div className="hrow">
              <button type="button" className="btn small" title="Открыть вкладки профиля рядом с текущими" onClick={() => void doOpen(p, false)}>
                Открыть
              </button>
              <button type="button" className="btn small" title="Закрыть текущие вкладки и открыть профиль" onClick={() => void doOpen(p, true)}>
                Вместо текущих
              </button>
              <button type="button" className="btn small" title="Сохранить в этот профиль текущие вкладки" disabled={n === 0} onClick={() => void overwrite(p)}>
                Перезаписать
              </button>
              <button type="button" className="btn small" onClick={() => void remove(p)}>
                Удалить
              </button>
            </div>
          </div>
        ))}
      </div>
    </Modal>
  );
}
