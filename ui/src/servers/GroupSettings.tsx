// "Настройки групп": the order of groups, renaming, members and deletion.

import { useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { SettingsStore } from '../settings/store';
import { allGroups, moveServersToGroup, serversOfGroup } from './grouping';
import { DEFAULT_DOT_COLOR, groupOf, type ServerRecord } from './model';
import * as ops from './ops';
import { DialogBox } from '../app/Modal';
import { Icon } from '../icons/Icon';

export function GroupSettings({
  api,
  servers,
  store,
  settings,
  reload,
  onClose,
}: {
  api: Api;
  servers: ServerRecord[];
  store: SettingsStore;
  settings: Record<string, unknown>;
  reload: () => Promise<void>;
  onClose: () => void;
}) {
  const groups = allGroups(servers, ops.groupOrderOf(settings));
  const [picked, setPicked] = useState<string | null>(groups[0] ?? null);
  const [newName, setNewName] = useState('');
  const [rename, setRename] = useState('');
  const [error, setError] = useState<string | null>(null);
  const current = picked !== null && groups.includes(picked) ? picked : null;

  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    }
    await reload().catch(() => {});
  };

  const create = () => {
    const n = newName.trim();
    const e = ops.createGroup(servers, store, n);
    if (e) setError(e);
    else if (n) {
      setNewName('');
      setPicked(n);
      setError(null);
    }
  };

  const applyRename = () =>
    current &&
    void act(async () => {
      const e = await ops.renameGroup(api, servers, store, current, rename);
      if (e) throw e;
      if (rename.trim() && rename.trim() !== current) setPicked(rename.trim());
      setRename('');
    });

  const members = current ? serversOfGroup(servers, current) : [];
  const others = current ? servers.filter((s) => groupOf(s) !== current) : [];

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <DialogBox onCancel={onClose} className="modal wide" aria-label="Настройки групп" data-testid="group-settings">
        <div className="modal-title">Настройки групп</div>
        <div className="two-col">
          <div className="col">
            <div className="col-title">Группы</div>
            {groups.length === 0 && <div className="muted">Групп пока нет.</div>}
            {groups.map((g, i) => (
              <div key={g} className={`group-line${g === current ? ' on' : ''}`} onClick={() => setPicked(g)} data-testid="gs-group">
                <span className="grow">{g}</span>
                <span className="muted">{serversOfGroup(servers, g).length}</span>
                <button type="button" title="Выше" disabled={i === 0} onClick={(e) => (e.stopPropagation(), ops.shiftGroup(servers, store, g, -1))}>
                  <Icon name="up" />
                </button>
                <button type="button" title="Ниже" disabled={i === groups.length - 1} onClick={(e) => (e.stopPropagation(), ops.shiftGroup(servers, store, g, 1))}>
                  <Icon name="down" />
                </button>
              </div>
            ))}
            <div className="row">
              <input
                placeholder="Название новой группы"
                value={newName}
                data-testid="gs-new"
                onChange={(e) => setNewName(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && create()}
              />
              <button type="button" onClick={create}>
                Создать
              </button>
            </div>
          </div>
          <div className="col">
            {!current ? (
              <div className="muted">Выберите группу слева или создайте новую.</div>
            ) : (
              <>
                <div className="col-title">{`Группа «${current}»`}</div>
                <div className="row">
                  <span>Переименовать</span>
                  <input
                    placeholder={current}
                    value={rename}
                    data-testid="gs-rename"
                    onChange={(e) => setRename(e.target.value)}
                    onKeyDown={(e) => e.key === 'Enter' && applyRename()}
                  />
                  <button type="button" onClick={applyRename}>
                    Применить
                  </button>
                </div>
                <div className="col-title">{`В группе (${members.length})`}</div>
                {members.length === 0 && <div className="muted">Пока пусто.</div>}
                {members.map((s) => (
                  <div key={s.id} className="member">
                    <span className="conn-dot" style={{ background: s.color || DEFAULT_DOT_COLOR }} />
                    <span className="grow">{s.name}</span>
                    <button type="button" title="Убрать из группы" onClick={() => void act(() => ops.moveToGroup(api, servers, [s.id], ''))}>
                      <Icon name="close" />
                    </button>
                  </div>
                ))}
                <div className="col-title">Добавить сервер</div>
                {others.length === 0 && <div className="muted">Все серверы уже здесь.</div>}
                {others.map((s) => (
                  <div key={s.id} className="member">
                    <span className="grow">{s.name}</span>
                    <span className="muted">{groupOf(s) || 'без группы'}</span>
                    <button
                      type="button"
                      title="Добавить в группу"
                      onClick={() => void act(() => api.servers.reorder(moveServersToGroup(servers, [s.id], current)))}
                    >
                      +
                    </button>
                  </div>
                ))}
                <button type="button" className="danger" onClick={() => void act(() => ops.deleteGroup(api, servers, store, current))}>
                  Удалить группу
                </button>
              </>
            )}
          </div>
        </div>
        {error && <div className="error">{error}</div>}
        <div className="modal-actions">
          <button type="button" className="primary" onClick={onClose}>
            Готово
          </button>
        </div>
      </DialogBox>
    </div>
  );
}
