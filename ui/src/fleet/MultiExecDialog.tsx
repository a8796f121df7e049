// "Выполнить на нескольких серверах": one command on the chosen saved servers,
// each server's result as it arrives, a summary, a repeat on the failed ones and
// a saved report. The rules live in fleet.ts; this only paints them.

import { useEffect, useMemo, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Modal } from '../app/Modal';
import type { SettingsStore } from '../settings/store';
import { useSettings } from '../settings/useSettings';
import type { ServerRecord } from '../servers/model';
import {
  CONCURRENCY_CHOICES,
  REPORT_FILE,
  asResult,
  concurrencyOf,
  eligibleGroups,
  isCustomConcurrency,
  mergeResults,
  outcomeWord,
  progressLine,
  repeatIds,
  repeatQuestion,
  reportText,
  resultText,
  runQuestion,
  summaryLine,
  timeoutOf,
  type FleetEvent,
  type FleetResult,
} from './fleet';
import { failed } from '../app/notice';

interface Ask {
  text: string;
  names?: string;
  yes: string;
  go: () => void;
}

export function MultiExecDialog({ api, settings, onClose }: { api: Api; settings: SettingsStore; onClose: () => void }) {
  const values = useSettings(settings);
  const concurrency = concurrencyOf(values.fleetConcurrency);
  const timeoutSec = timeoutOf(values.fleetTimeoutSec);
  const [custom, setCustom] = useState(() => isCustomConcurrency(concurrency));
  const [servers, setServers] = useState<ServerRecord[] | null>(null);
  const [command, setCommand] = useState('');
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [folded, setFolded] = useState<Set<string>>(new Set());
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [ask, setAsk] = useState<Ask | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<FleetEvent | null>(null);
  const [results, setResults] = useState<FleetResult[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const ran = useRef<{ command: string; at: Date } | null>(null);
  const commandField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    commandField.current?.focus();
    api.servers.list().then(
      (v) => setServers(Array.isArray(v) ? (v as ServerRecord[]) : []),
      (e) => {
        setServers([]);
        setError(errorText(e));
      },
    );
  }, [api]);

  const groups = useMemo(() => eligibleGroups(servers ?? []), [servers]);
  const byId = useMemo(() => new Map(groups.flatMap((g) => g.servers.map((s) => [s.id, s] as const))), [groups]);
  const chosenIds = groups.flatMap((g) => g.servers.map((s) => s.id)).filter((id) => chosen.has(id));
  const trimmed = command.trim();

  const toggle = (ids: string[], on: boolean) =>
    setChosen((prev) => {
      const next = new Set(prev);
      for (const id of ids) {
        if (on) next.add(id);
        else next.delete(id);
      }
      return next;
    });

  const run = async (ids: string[], cmd: string, fresh: boolean) => {
    if (fresh) setResults([]);
    setError(null);
    setSaved(null);
    setProgress(null);
    setRunning(true);
    ran.current = { command: cmd, at: new Date() };
    const off = api.multi.onResult<FleetEvent>((e) => {
      const r = asResult(e?.result);
      if (!r) return;
      setProgress(e);
      setResults((list) => mergeResults(list, [r]));
    });
    try {
      const answer = await api.multi.exec<unknown[]>(ids, cmd, { concurrency, timeoutSec });
      const all = (Array.isArray(answer) ? answer : []).map(asResult).filter((r): r is FleetResult => r !== null);
      setResults((list) => mergeResults(list, all));
    } catch (e) {
      setError(errorText(e));
    } finally {
      off();
      setRunning(false);
    }
  };

  const askRun = () => {
    if (!trimmed || !chosenIds.length) return;
    const ids = chosenIds;
    setAsk({
      text: runQuestion(trimmed, ids.length, concurrency),
      names: ids.map((id) => byId.get(id)?.name ?? id).join(', '),
      yes: 'Да, выполнить',
      go: () => void run(ids, trimmed, true),
    });
  };

  const failedIds = repeatIds(results);
  const askRepeat = () => {
    const last = ran.current;
    if (!last || !failedIds.length) return;
    const ids = failedIds;
    setAsk({ text: repeatQuestion(last.command, ids.length), yes: 'Да, повторить', go: () => void run(ids, last.command, false) });
  };

  const saveReport = async () => {
    const last = ran.current;
    if (!last) return;
    try {
      const r = (await api.exportText(reportText(last.command, last.at, results), REPORT_FILE)) as { saved?: boolean; path?: string };
      if (r?.saved) setSaved(`Отчёт сохранён: ${r.path}`);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const setConcurrency = (n: number) => settings.change({ fleetConcurrency: concurrencyOf(n) });

  return (
    <Modal title="Выполнить на нескольких серверах" onOutside={onClose} testId="fleet-dialog" wide>
      <fieldset className="fleet-form" disabled={running || ask !== null}>
        <label className="field-label">
          Команда
          <input
            ref={commandField}
            className="field"
            data-testid="fleet-command"
            placeholder="uptime"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && askRun()}
          />
        </label>
        <div className="hrow">
          <label className="field-label">
            Одновременно
            <select
              className="field"
              data-testid="fleet-concurrency"
              value={custom ? 'custom' : String(concurrency)}
              onChange={(e) => {
                if (e.target.value === 'custom') setCustom(true);
                else {
                  setCustom(false);
                  setConcurrency(Number(e.target.value));
                }
              }}
            >
              {CONCURRENCY_CHOICES.map((n) => (
                <option key={n} value={String(n)}>
                  {n}
                </option>
              ))}
              <option value="custom">своё число</option>
            </select>
          </label>
          {custom && (
            <label className="field-label">
              Хостов
              <input
                className="field"
                type="number"
                min={1}
                max={64}
                data-testid="fleet-hosts"
                value={concurrency}
                onChange={(e) => setConcurrency(Number(e.target.value))}
              />
            </label>
          )}
          <label className="field-label">
            Ждать хост, с
            <input
              className="field"
              type="number"
              min={1}
              max={3600}
              data-testid="fleet-timeout"
              value={timeoutSec}
              onChange={(e) => settings.change({ fleetTimeoutSec: timeoutOf(Number(e.target.value)) })}
            />
          </label>
        </div>
        <div className="fleet-servers" data-testid="fleet-servers">
          {servers !== null && groups.length === 0 && <div className="muted">Нет серверов, на которых можно выполнить команду.</div>}
          {groups.map((g) => {
            const ids = g.servers.map((s) => s.id);
            const all = ids.every((id) => chosen.has(id));
            const isFolded = folded.has(g.name);
            return (
              <div key={g.name} className="fleet-group">
                <div className="hrow">
                  <label>
                    <input type="checkbox" data-testid={`fleet-group-${g.name}`} checked={all} onChange={(e) => toggle(ids, e.target.checked)} /> {g.name}
                  </label>
                  <button
                    type="button"
                    className="btn small"
                    onClick={() =>
                      setFolded((prev) => {
                        const next = new Set(prev);
                        if (isFolded) next.delete(g.name);
                        else next.add(g.name);
                        return next;
                      })
                    }
                  >
                    {isFolded ? 'Развернуть' : 'Свернуть'}
                  </button>
                </div>
                {!isFolded &&
                  g.servers.map((s) => (
                    <label key={s.id} className="fleet-server">
                      <input type="checkbox" data-testid={`fleet-server-${s.id}`} checked={chosen.has(s.id)} onChange={(e) => toggle([s.id], e.target.checked)} />{' '}
                      {s.name} <span className="muted">{`${s.username ?? ''}@${s.host ?? ''}`}</span>
                    </label>
                  ))}
              </div>
            );
          })}
        </div>
      </fieldset>

      {ask && (
        <div className="fleet-ask" data-testid="fleet-ask">
          <div>{ask.text}</div>
          {ask.names && <div className="muted">{ask.names}</div>}
          <div className="modal-buttons">
            <button
              type="button"
              className="btn primary"
              data-testid="fleet-ask-yes"
              onClick={() => {
                const go = ask.go;
                setAsk(null);
                go();
              }}
            >
              {ask.yes}
            </button>
            <button type="button" className="btn" onClick={() => setAsk(null)}>
              Отмена
            </button>
          </div>
        </div>
      )}

      {running && <div data-testid="fleet-progress">{progressLine(progress)}</div>}
      {error && (
        <div className="error" data-testid="fleet-error">
          {error}
        </div>
      )}
      {saved && <div className="hint" data-testid="fleet-saved">{saved}</div>}

      {results.length > 0 && (
        <div className="fleet-results" data-testid="fleet-results">
          <div data-testid="fleet-summary">{summaryLine(results)}</div>
          {results.map((r) => {
            const isOpen = open.has(r.serverId);
            const text = resultText(r);
            return (
              <div key={r.serverId} className="fleet-result" data-testid={`fleet-result-${r.serverId}`} data-state={r.state}>
                <button
                  type="button"
                  className="btn small"
                  onClick={() =>
                    setOpen((prev) => {
                      const next = new Set(prev);
                      if (isOpen) next.delete(r.serverId);
                      else next.add(r.serverId);
                      return next;
                    })
                  }
                >
                  {r.name} - {outcomeWord(r)}
                  {typeof r.ms === 'number' ? ` · ${r.ms} мс` : ''}
                </button>
                {/* Why a host was passed over is the whole answer for it: shown without unfolding. */}
                {r.state === 'skipped' && r.error && (
                  <span className="muted fleet-reason" data-testid="fleet-skip-reason">
                    {' '}
                    {r.error}
                  </span>
                )}
                {isOpen && text && <pre className="fleet-output">{text}</pre>}
              </div>
            );
          })}
        </div>
      )}

      <div className="modal-buttons">
        {running ? (
          <button type="button" className="btn" data-testid="fleet-stop" onClick={() => void api.multi.cancel().catch(failed('Не удалось остановить выполнение'))}>
            Остановить
          </button>
        ) : (
          <>
            {failedIds.length > 0 && (
              <button type="button" className="btn" data-testid="fleet-repeat" disabled={ask !== null} onClick={askRepeat}>
                Повторить упавшие ({failedIds.length})
              </button>
            )}
            {results.length > 0 && (
              <button type="button" className="btn" data-testid="fleet-save" onClick={() => void saveReport()}>
                Сохранить отчёт
              </button>
            )}
            <button
              type="button"
              className="btn primary"
              data-testid="fleet-run"
              disabled={!trimmed || !chosenIds.length || ask !== null}
              onClick={askRun}
            >
              Выполнить на {chosenIds.length}
            </button>
          </>
        )}
        <button type="button" className="btn" data-testid="fleet-close" onClick={onClose}>
          {results.length ? 'Закрыть' : 'Отмена'}
        </button>
      </div>
    </Modal>
  );
}

/** Opens the dialog whenever the main view asks for it (the rail menu or the palette). */
export function MultiExecLauncher({ api, settings, openEvent }: { api: Api; settings: SettingsStore; openEvent: string }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const show = () => setShown(true);
    window.addEventListener(openEvent, show);
    return () => window.removeEventListener(openEvent, show);
  }, [openEvent]);
  return shown ? <MultiExecDialog api={api} settings={settings} onClose={() => setShown(false)} /> : null;
}
