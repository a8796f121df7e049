// The Compose tab: the server's projects (found and saved), opening one by its file,
// a project's services with their actions and logs, and the file itself.
import { useCallback, useEffect, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { LogText } from '../shared/LogText';
import { cleanLogText } from '../shared/logLines';
import { STATE_COLOURS, runState, shortFile, shortPorts, type ComposeProject, type ComposeService } from './rules';
import { useLogFollow } from './useLogFollow';
import { Icon } from '../icons/Icon';

type Answer<T> = { ok?: boolean; error?: string } & T;

const projectName = (p: ComposeProject) => p.project || p.name;

function Project(p: {
  api: Api;
  sessionId: string;
  project: ComposeProject;
  back(): void;
  reloadList(): void;
  shell(id: string): void;
  setError(e: string): void;
}) {
  const { api, sessionId, project } = p;
  const [services, setServices] = useState<ComposeService[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [yaml, setYaml] = useState<string | null>(null);
  const log = useLogFollow(api, sessionId);
  const load = useCallback(() => {
    setServices(null);
    api.docker.composePs<Answer<{ services?: ComposeService[] }>>(sessionId, project.composeFile, projectName(project)).then(
      (a) => {
        if (a?.ok) setServices(a.services ?? []);
        else {
          setServices([]);
          p.setError(a?.error || 'Ошибка ps');
        }
      },
      (e) => {
        setServices([]);
        p.setError(errorText(e) || 'Ошибка ps');
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, sessionId, project.composeFile, project.name, project.project]);
  useEffect(load, [load]);
  const act = async (action: string, service: string | null) => {
    if (action === 'down') {
      const ok = await api.dialogs.confirm(
        `Остановить стек «${project.name}» и удалить его контейнеры? Данные в подключённых папках и томах сохранятся. Проект останется в списке.`,
      );
      if (!ok) return;
    }
    setBusy(true);
    try {
      const a = await api.docker.composeAction<Answer<object>>(sessionId, project.composeFile, projectName(project), action, service);
      if (a?.ok) {
        p.reloadList();
        load();
      } else p.setError(a?.error || 'Ошибка');
    } catch (e) {
      p.setError(errorText(e) || 'Ошибка');
    } finally {
      setBusy(false);
    }
  };
  const readYaml = async () => {
    try {
      const a = await api.docker.composeRead<Answer<{ text?: string }>>(sessionId, project.composeFile);
      if (a?.ok) setYaml(a.text ?? '');
      else p.setError(a?.error || 'Не удалось прочитать файл');
    } catch (e) {
      p.setError(errorText(e) || 'Не удалось прочитать файл');
    }
  };
  const back = () => {
    void api.docker.composeLogsCancel(sessionId, null, null).catch(() => {});
    log.release();
    p.back();
  };
  return (
    <div className="dk-project" data-testid="compose-project" data-project={project.name}>
      <div className="mon-head">
        <button type="button" onClick={back}>проекты</button>
        <h3>{project.name}</h3>
        <span className="muted">{shortFile(project.composeFile)}</span>
        <span className="spacer" />
        <button type="button" onClick={() => void readYaml()}>YAML</button>
        <button type="button" disabled={busy} onClick={() => void act('up', null)} data-testid="compose-up">Up</button>
        <button type="button" disabled={busy} onClick={() => void act('down', null)} data-testid="compose-down">Down</button>
        <button type="button" onClick={load} title="Обновить"><Icon name="refresh" /></button>
      </div>
      {services === null ? (
        <div className="muted">Загрузка сервисов…</div>
      ) : services.length === 0 ? (
        <div className="muted" data-testid="compose-no-services">Сервисов нет.</div>
      ) : (
        <table className="mon-table" data-testid="compose-services">
          <thead>
            <tr><th>Service</th><th>State</th><th>Status</th><th>Ports</th><th /></tr>
          </thead>
          <tbody>
            {services.map((s) => {
              const running = runState(s.state, s.status) === 'run';
              return (
                <tr key={s.id || s.name || s.service} data-service={s.service}>
                  <td>{s.service}</td>
                  <td style={{ color: STATE_COLOURS[runState(s.state, s.status)] }} data-testid="compose-state">{s.state}</td>
                  <td>{s.status}</td>
                  <td>{shortPorts(s.ports)}</td>
                  <td>
                    {running && <button type="button" onClick={() => p.shell(s.id)}>Shell</button>}
                    <button
                      type="button"
                      onClick={() =>
                        void log.follow({ kind: 'compose', composeFile: project.composeFile, project: projectName(project), service: s.service, title: `${project.name}/${s.service}` })
                      }
                      data-testid="compose-logs"
                    >
                      Логи
                    </button>
                    {running ? (
                      <>
                        <button type="button" disabled={busy} onClick={() => void act('restart', s.service)} title="Перезапустить"><Icon name="restart" /></button>
                        <button type="button" disabled={busy} onClick={() => void act('stop', s.service)} title="Остановить"><Icon name="stop" /></button>
                      </>
                    ) : (
                      <button type="button" disabled={busy} onClick={() => void act('start', s.service)} title="Запустить"><Icon name="start" /></button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {log.target?.kind === 'compose' && (
        <div className="dk-logs" data-testid="compose-log">
          <div className="mon-head">
            <span>{log.target.title}</span>
            {log.following && <button type="button" onClick={log.stop}>Стоп</button>}
          </div>
          <LogText lines={cleanLogText(log.text ?? '')} />
        </div>
      )}
      {yaml !== null && (
        <div className="dk-dialog" role="dialog" aria-label="Compose">
          <h4>Compose</h4>
          <pre className="dk-yaml">{yaml}</pre>
          <button type="button" onClick={() => setYaml(null)}>Закрыть</button>
        </div>
      )}
    </div>
  );
}

export function ComposePane({ api, sessionId, shell, setError }: { api: Api; sessionId: string; shell(id: string): void; setError(e: string): void }) {
  const [projects, setProjects] = useState<ComposeProject[] | null>(null);
  const [open, setOpen] = useState<ComposeProject | null>(null);
  const [path, setPath] = useState('');
  const [registering, setRegistering] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const fail = useCallback(
    (e: string) => {
      setLocalError(e);
      setError(e);
    },
    [setError],
  );
  const load = useCallback(() => {
    api.docker.composeList<Answer<{ projects?: ComposeProject[] }>>(sessionId).then(
      (a) => {
        if (a?.ok) setProjects(a.projects ?? []);
        else {
          setProjects([]);
          fail(a?.error || 'Ошибка compose');
        }
      },
      (e) => {
        setProjects([]);
        fail(errorText(e) || 'Ошибка compose');
      },
    );
  }, [api, sessionId, fail]);
  useEffect(load, [load]);
  const register = async () => {
    setRegistering(true);
    try {
      const a = await api.docker.composeRegister<Answer<{ project?: ComposeProject }>>(sessionId, path);
      if (a?.ok && a.project) {
        setOpen(a.project);
        load();
      } else fail(a?.error || 'Не удалось открыть Compose-проект');
    } catch (e) {
      fail(errorText(e) || 'Не удалось открыть Compose-проект');
    } finally {
      setRegistering(false);
    }
  };
  if (open) return <Project api={api} sessionId={sessionId} project={open} back={() => setOpen(null)} reloadList={load} shell={shell} setError={fail} />;
  return (
    <div className="dk-compose" data-testid="compose-list">
      {localError && <div className="mon-error" onClick={() => setLocalError(null)}>{localError}</div>}
      <form
        className="mon-head"
        onSubmit={(e) => {
          e.preventDefault();
          void register();
        }}
      >
        <input
          style={{ flex: 1 }}
          aria-label="Путь к compose-файлу на сервере"
          placeholder="/путь/к/compose.yaml"
          value={path}
          onChange={(e) => setPath(e.target.value)}
          data-testid="compose-path"
        />
        <button type="submit" disabled={registering || !path.trim()}>{registering ? 'Открываем…' : 'Открыть по пути'}</button>
      </form>
      {projects === null ? (
        <div className="muted">Загрузка…</div>
      ) : projects.length === 0 ? (
        <div className="muted">Compose-проектов нет.</div>
      ) : (
        <ul className="dk-entries">
          {projects.map((pr) => (
            <li key={pr.composeFile || pr.name} data-project={pr.name}>
              <button type="button" onClick={() => setOpen(pr)}>
                <strong>{pr.name}</strong> <span className="muted">{pr.status || '—'}</span> <span className="mono">{shortFile(pr.composeFile)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
