// A React wrapper of uPlot: one line over the last hour with the warn and bad values
// drawn as horizontal lines in a draw hook, and a scale labelled with the figure's unit.
// A canvas cannot read the page's colour variables, so the colours are taken from the
// computed style and taken again whenever the theme changes.
import { useEffect, useRef, useState } from 'react';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { HOUR_MS, chartSeries, scaleTop } from './rules';

export interface ChartProps {
  title: string;
  points: { t: number; v: number }[];
  percent: boolean;
  warn?: number;
  bad?: number;
  now: number;
  /** A value with its unit; percentages get "%" without one. */
  format?: (v: number) => string;
}

export const CHART_H = 120;
const MIN_W = 260;

export interface ChartColours {
  line: string;
  warn: string;
  bad: string;
  text: string;
  grid: string;
}

const FALLBACK: ChartColours = { line: '#7aa2f7', warn: '#e0af68', bad: '#f7768e', text: '#888888', grid: 'rgba(128, 128, 128, 0.2)' };

/** The chart colours of the page's theme as the canvas needs them: plain colour values. */
export function themeColours(read: (name: string) => string): ChartColours {
  const v = (name: string, dflt: string) => read(name).trim() || dflt;
  const fg = read('--fg-rgb').trim();
  return {
    line: v('--accent', FALLBACK.line),
    warn: v('--warn', FALLBACK.warn),
    bad: v('--danger', FALLBACK.bad),
    text: v('--muted', FALLBACK.text),
    grid: fg ? `rgba(${fg}, 0.14)` : FALLBACK.grid,
  };
}

function pageColours(): ChartColours {
  const style = getComputedStyle(document.documentElement);
  return themeColours((n) => style.getPropertyValue(n));
}

/** The theme's chart colours, read again when the root's style or classes change (a theme switch). */
function useThemeColours(): ChartColours {
  const [colours, setColours] = useState(pageColours);
  useEffect(() => {
    const look = () =>
      setColours((old) => {
        const now = pageColours();
        return JSON.stringify(now) === JSON.stringify(old) ? old : now;
      });
    const watch = new MutationObserver(look);
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ['style', 'class'] });
    look();
    return () => watch.disconnect();
  }, []);
  return colours;
}

function fewPoints(u: uPlot): boolean {
  let n = 0;
  for (const v of Array.from(u.data[1] ?? [])) if (v !== null && v !== undefined) n++;
  return n * 6 < u.bbox.width / (devicePixelRatio || 1);
}

export function Chart({ title, points, percent, warn, bad, now, format }: ChartProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const host = useRef<HTMLDivElement | null>(null);
  const plot = useRef<uPlot | null>(null);
  const colours = useThemeColours();
  const [width, setWidth] = useState(MIN_W);
  const [xs, ys] = chartSeries(points, now);
  const top = scaleTop(ys, percent);
  const text = (v: number) => (format ? format(v) : `${Math.round(v)}%`);
  const live = useRef({ warn, bad, top, text });
  live.current = { warn, bad, top, text };

  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => setWidth(Math.max(MIN_W, Math.floor(el.clientWidth))));
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  useEffect(() => {
    if (!host.current) return;
    const axisFont = '10px system-ui, sans-serif';
    const opts: uPlot.Options = {
      width,
      height: CHART_H,
      legend: { show: false },
      cursor: { show: false },
      axes: [
        { show: false },
        {
          scale: 'y',
          stroke: colours.text,
          font: axisFont,
          size: 64,
          gap: 4,
          ticks: { show: false },
          grid: { stroke: colours.grid, width: 1 },
          splits: () => [0, live.current.top / 2, live.current.top],
          values: (_u: uPlot, vals: number[]) => vals.map((v) => live.current.text(v)),
        },
      ],
      scales: { x: { time: false }, y: { range: () => [0, live.current.top] } },
      // The samples are marked while they are few: a session's first minutes fill only the
      // right edge of the hour, where a bare line would be a few pixels long.
      series: [{}, { stroke: colours.line, width: 2, spanGaps: false, points: { show: fewPoints, size: 5, fill: colours.line, stroke: colours.line } }],
      hooks: {
        draw: [
          (u: uPlot) => {
            const ctx = u.ctx;
            const { left, width: w } = u.bbox;
            for (const [v, colour] of [
              [live.current.warn, colours.warn],
              [live.current.bad, colours.bad],
            ] as const) {
              if (v === undefined || !(v < live.current.top)) continue;
              const y = u.valToPos(v, 'y', true);
              ctx.save();
              ctx.strokeStyle = colour;
              ctx.setLineDash([3, 3]);
              ctx.beginPath();
              ctx.moveTo(left, y);
              ctx.lineTo(left + w, y);
              ctx.stroke();
              ctx.restore();
            }
          },
        ],
      },
    };
    plot.current = new uPlot(opts, [[], []], host.current);
    return () => {
      plot.current?.destroy();
      plot.current = null;
    };
  }, [colours]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const p = plot.current;
    if (!p) return;
    if (p.width !== width) p.setSize({ width, height: CHART_H });
    p.batch(() => {
      p.setData([xs, ys] as uPlot.AlignedData, false);
      p.setScale('x', { min: (now - HOUR_MS) / 1000, max: now / 1000 });
      p.setScale('y', { min: 0, max: top });
    });
  });

  const last = ys.length ? ys[ys.length - 1] : null;
  return (
    <div className="mon-chart" data-testid="mon-chart" ref={box}>
      <div className="mon-chart-head">
        <span>{title}</span>
        {last !== null && (
          <span className="mono" data-testid="mon-chart-value">
            {text(last)}
          </span>
        )}
      </div>
      <div ref={host} />
      <div className="mon-chart-axis muted">
        <span>час назад</span>
        {points.every((p) => p.t < now - HOUR_MS) && <span>данные копятся</span>}
        <span>сейчас</span>
      </div>
    </div>
  );
}
