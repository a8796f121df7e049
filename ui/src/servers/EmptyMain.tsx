// The main area while no tab is open.

import type { Importer } from './importers';

export function EmptyMain({
  hasServers,
  importers,
  forbidLocalTerminal,
  onImport,
  onAddServer,
  onLocalTerminal,
}: {
  hasServers: boolean;
  importers: Importer[];
  forbidLocalTerminal: boolean;
  onImport: (i: Importer) => void;
  onAddServer: () => void;
  onLocalTerminal: () => void;
}) {
  const local = !forbidLocalTerminal && (
    <button type="button" data-testid="empty-local" onClick={onLocalTerminal}>
      Открыть локальный терминал
    </button>
  );
  return (
    <div className="empty-main" data-testid="empty-main">
      <h1>Vornik</h1>
      {hasServers ? (
        <>
          <p>
            Выберите сервер слева для подключения по SSH
            <br />
            или откройте локальный терминал.
          </p>
          {local}
        </>
      ) : (
        <>
          <p>
            Серверов пока нет. Быстрее всего - забрать те, что уже
            <br />
            настроены на этой машине.
          </p>
          <div className="empty-buttons">
            {importers.map((i) => (
              <button key={i.id} type="button" data-testid={`empty-import-${i.id}`} onClick={() => onImport(i)}>
                {i.empty}
              </button>
            ))}
            <button type="button" data-testid="empty-add" onClick={onAddServer}>
              Добавить сервер вручную
            </button>
          </div>
          {!forbidLocalTerminal && (
            <>
              <p className="muted">Локальный терминал работает и без настройки.</p>
              {local}
            </>
          )}
        </>
      )}
    </div>
  );
}
