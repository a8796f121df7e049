import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { DockerPopup } from '../docker/DockerPopup';
import { Chart } from './Chart';
import {
  effectiveThresholds, formatBytes, formatKb, formatRate, formatUptime, historyRates, historyWithSnapshot, levelOf, loadWord, memPct, verdict,
  type Level, type Sample, type Snapshot,
} from './rules';
import { useVisible } from './visible';
import type { ToolProps } from '../shared/tool';
import { Icon } from '../icons/Icon';

interface Sysinfo {
  cpu?: string;
  cores?: number;
  threads?: number;
  mhz?: number;
  gpus?: { name: string; driver: string | null }[];
  memSpeed?: string;
  memType?: string;
  memWhy?: string;
  virt?: string;
}

const BADGES: Record<string, string> = { linux: 'Linux', busybox: 'BusyBox', windows: 'Windows' };

function Ring({ label, pct, level, text }: { label: string; pct: number; level: Level; text: string }) {
  const r = 26;
  const c = 2 * Math.PI * r;
  const p = Math.max(0, Math.min(100, pct));
  return (
    <div className={`mon-ring mon-level-${level}`} data-testid="mon-ring">
      <svg width="64" height="64" viewBox="0 0 64 64">
        <circle className="track" cx="32" cy="32" r={r} fill="none" strokeWidth="6" />
        <circle cx="32" cy="32" r={r} fill="none" strokeWidth="6" strokeDasharray={`${(c * p) / 100} ${c}`} transform="rotate(-90 32 32)" />
        <text x="32" y="36" textAnchor="middle" fontSize="12" fill="currentColor">{Math.round(p)}%</text>
      </svg>
      <b>{label}</b>
      <span className="muted">{text}</span>
    </div>
  );
}

export function OverviewTool({ api, sessionId, settings, setTool, head }: ToolProps) {
  const ref = useRef<HTMLDivElement | null>(null);
  const visible = useVisible(ref);
  const [platform, setPlatform] = useState<{ kind: string; version: string } | null>(null);
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [dockerList, setDockerList] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<Sample[]>([]);
  const [info, setInfo] = useState<Sysinfo | null>(null);
  const [serverTh, setServerTh] = useState<unknown>(null);
  const [flash, setFlash] = useState(false);

  useEffect(() => {
    api.workspace.platform<{ kind: string; version: string }>(sessionId).then(setPlatform, () => {});
    api.session.sysinfo<Sysinfo>(sessionId).then(setInfo, () => {});
    api.session.healthThresholds(sessionId).then(setServerTh, () => {});
  }, [api, sessionId]);

  useEffect(() => {
    if (!visible) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      api.session.monitor<Snapshot>(sessionId).then(
        (s) => {
          if (gone) return;
          if (s && s.ok) {
            setSnap(s);
            setError(null);
            setFlash(true);
            setTimeout(() => setFlash(false), 600);
          } else {
            setError(s?.error || 'Не удалось получить метрики');
          }
          timer = setTimeout(tick, 3000);
        },
        (e) => {
          if (gone) return;
          setError(errorText(e) || 'Не удалось получить метрики');
          timer = setTimeout(tick, 3000);
        },
      );
    };
    tick();
    const loadHistory = () => api.session.metricsHistory<Sample[]>(sessionId).then((h) => !gone && setHistory(Array.isArray(h) ? h : []), () => {});
    loadHistory();
    const hist = setInterval(loadHistory, 15000);
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
      clearInterval(hist);
    };
  }, [api, sessionId, visible]);

  const th = useMemo(() => effectiveThresholds(settings?.healthThresholds, serverTh), [settings, serverTh]);
  const v = verdict(snap, history, th);
  const windows = snap?.platform === 'windows';
  const now = Date.now();
  const mp = snap ? memPct(snap) : 0;
  const diskVol = snap?.volumes?.find((x) => x.mount === snap.diskLabel);
  const cores = snap?.cores ?? 0;
  const series = useMemo(() => historyWithSnapshot(history, snap), [history, snap]);
  // The card's rates are the charts' newest ones: between the two newest samples, by
  // their own times, so a poll that brought the same sample again does not read as 0.
  const rxRates = useMemo(() => historyRates(series, 'rx'), [series]);
  const txRates = useMemo(() => historyRates(series, 'tx'), [series]);

  return (
    <div className="mon-tool" ref={ref} data-testid="tool-overview">
      <div className="mon-head">
        <h3>Обзор сервера</h3>
        {platform && BADGES[platform.kind] && (
          <span className="mon-badge" title={platform.version} data-testid="platform-badge">{BADGES[platform.kind]}</span>
        )}
        <span className="spacer" />
        {head}
      </div>
      {error && <div className="mon-error" onClick={() => setError(null)} data-testid="mon-error">{error}</div>}
      {snap && (
        <>
          <section>
            <div className="mon-head">
              <b>Загрузка сервера</b>
              <span className="muted">{snap.os}</span>
              <span className="muted" style={{ opacity: flash ? 1 : 0.5 }}>Обновление каждые 3 с</span>
              {snap.uptimeSec !== undefined && <span className="muted">{formatUptime(snap.uptimeSec)}</span>}
            </div>
            <div className={`mon-level-${v.level}`} data-testid="verdict">
              <b>{v.label}</b>
              {v.reasons.length === 0 && v.level === 'ok' && <span className="muted"> по порогам всё в порядке</span>}
              <ul>
                {v.reasons.map((r) => (
                  <li key={r.text} className={`mon-level-${r.level}`}>
                    {r.text}
                    {r.tool && (
                      <button type="button" className="link" onClick={() => setTool(r.tool!)}>открыть</button>
                    )}
                  </li>
                ))}
              </ul>
            </div>
            <div className="mon-rings">
              <Ring label="CPU" pct={snap.cpuPct ?? 0} level={levelOf(snap.cpuPct ?? 0, th.cpu)} text={`${snap.cpuPct ?? 0}% · ${cores} яд.`} />
              <Ring label="RAM" pct={mp} level={levelOf(mp, th.mem)} text={`${formatKb(snap.memUsedKb ?? 0)} / ${formatKb(snap.memTotalKb ?? 0)}`} />
              <Ring
                label={`Диск ${snap.diskLabel ?? ''}`}
                pct={snap.diskPct ?? 0}
                level={levelOf(snap.diskPct ?? 0, th.disk)}
                text={diskVol ? `${formatKb(diskVol.usedKb)} / ${formatKb(diskVol.sizeKb)}` : `занято ${snap.diskPct ?? 0}%`}
              />
              <div className="mon-card">
                <div>Свободно RAM: {formatKb(Math.max(0, (snap.memTotalKb ?? 0) - (snap.memUsedKb ?? 0)))}</div>
                {!windows && <div>Занято ядер: {(snap.load?.[0] ?? 0).toFixed(2)} из {cores}</div>}
                <div>Ядер: {cores}</div>
              </div>
              {!windows && (
                <div className="mon-card">
                  <h4>Средняя загрузка</h4>
                  {(['1 мин', '5 мин', '15 мин'] as const).map((label, i) => {
                    const l = snap.load?.[i] ?? 0;
                    const per = cores > 0 ? l / cores : 0;
                    return (
                      <div key={label}>
                        {label}: {l.toFixed(2)} <span className="muted">{loadWord(per)}</span>
                        <span className="mon-bar" style={{ width: `${Math.min(100, per * 100) * 0.6}px` }} />
                      </div>
                    );
                  })}
                </div>
              )}
              {(snap.volumes ?? []).filter((x) => x.mount !== snap.diskLabel).length > 0 && (
                <div className="mon-card">
                  <h4>Остальные тома</h4>
                  {(snap.volumes ?? [])
                    .filter((x) => x.mount !== snap.diskLabel)
                    .map((x) => (
                      <div key={x.mount} className={`mon-level-${levelOf(x.usePct, th.disk)}`}>
                        {x.mount}: {x.usePct}% ({formatKb(x.usedKb)} / {formatKb(x.sizeKb)})
                      </div>
                    ))}
                </div>
              )}
            </div>
          </section>
          <section className="mon-charts">
            <Chart title="Процессор" percent points={series.map((h) => ({ t: h.t, v: h.cpu }))} warn={th.cpu.warn} bad={th.cpu.bad} now={now} />
            <Chart title="Память" percent points={series.map((h) => ({ t: h.t, v: h.mem }))} warn={th.mem.warn} bad={th.mem.bad} now={now} />
            <Chart title={`Диск ${snap.diskLabel ?? ''}`} percent points={series.map((h) => ({ t: h.t, v: h.disk }))} warn={th.disk.warn} bad={th.disk.bad} now={now} />
            {!windows && (
              <Chart
                title="Загрузка на ядро"
                percent={false}
                points={series.filter((h) => typeof h.load === 'number').map((h) => ({ t: h.t, v: (h.load as number) / Math.max(1, h.cores) }))}
                warn={th.load.warn}
                bad={th.load.bad}
                now={now}
                format={(x) => x.toFixed(2)}
              />
            )}
            <Chart title="Сеть, приём" percent={false} points={rxRates} now={now} format={formatRate} />
            <Chart title="Сеть, отдача" percent={false} points={txRates} now={now} format={formatRate} />
          </section>
          <section className="mon-cards">
            <div className="mon-card">
              <h4>Процессор</h4>
              {info?.cpu && <div>{info.cpu}</div>}
              {info && <div className="muted">{[info.cores && `${info.cores} яд.`, info.threads && `${info.threads} пот.`, info.mhz && `${(info.mhz / 1000).toFixed(2)} ГГц`].filter(Boolean).join(' · ')}</div>}
            </div>
            <div className="mon-card">
              <h4>Видео</h4>
              {(info?.gpus ?? []).map((g) => (
                <div key={g.name}>{g.name} <span className="muted">{g.driver ? `драйвер ${g.driver}` : 'драйвер не загружен'}</span></div>
              ))}
            </div>
            <div className="mon-card">
              <h4>Память</h4>
              <div>{formatKb(snap.memTotalKb ?? 0)}</div>
              {info && (info.memSpeed || info.memType ? <div className="muted">{[info.memType, info.memSpeed].filter(Boolean).join(' · ')}</div> : info.memWhy && <div className="muted">скорость: {info.memWhy}</div>)}
            </div>
            <div className="mon-card">
              <h4>Виртуализация</h4>
              <div>{info?.virt ?? '—'}</div>
            </div>
            <div className="mon-card">
              <h4>ОС и ядро</h4>
              <div>{snap.os}</div>
              <div className="muted">{snap.kernel}</div>
            </div>
            <div className="mon-card">
              <h4>Процессы</h4>
              <div>{snap.procCount ?? '—'}</div>
              <button type="button" onClick={() => setTool('processes')}>Открыть список</button>
            </div>
            <div className="mon-card">
              <h4>Сеть</h4>
              {snap.netIface ? (
                <div>
                  {snap.netIface}:{' '}
                  <Icon name="down" title="приём" /> {rxRates.length && txRates.length ? formatRate(rxRates[rxRates.length - 1].v) : formatBytes(snap.netRxBytes ?? 0)}{' '}
                  <Icon name="up" title="отдача" /> {rxRates.length && txRates.length ? formatRate(txRates[txRates.length - 1].v) : formatBytes(snap.netTxBytes ?? 0)}
                </div>
              ) : (
                <div className="muted">Интерфейс не определён</div>
              )}
            </div>
            <div className="mon-card" data-testid="card-systemd">
              <h4>Systemd</h4>
              <div>
                {snap.failedServices === undefined
                  ? 'Список упавших служб недоступен'
                  : snap.failedServices === 0
                    ? 'Все сервисы в порядке'
                    : `${snap.failedServices} упало`}
              </div>
              <button type="button" onClick={() => setTool('services')}>Сервисы</button>
            </div>
            <div className="mon-card">
              <h4>Docker</h4>
              <div>{snap.dockerAvailable
                  ? `${snap.dockerRunning ?? 0} работает · ${snap.dockerStopped ?? 0} остановлено`
                  : snap.dockerUnreachable
                    ? 'Нет доступа к Docker (нужны права / запущен ли демон?)'
                    : 'Docker не установлен'}</div>
              <button type="button" onClick={() => setTool('docker')}>Контейнеры</button>
              {snap.dockerAvailable && (
                <button type="button" onClick={() => setDockerList((v) => !v)} data-testid="docker-popup-toggle">Список <Icon name="expanded" /></button>
              )}
              {dockerList && <DockerPopup api={api} sessionId={sessionId} setTool={setTool} close={() => setDockerList(false)} />}
            </div>
          </section>
        </>
      )}
    </div>
  );
}
