// A small React wrapper of uPlot: one line over the last hour with the warn and bad
// values drawn as horizontal lines in a draw hook.
import { useEffect, useRef } from 'react';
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
  format?: (v: number) => string;
}

export const CHART_W = 240;
export const CHART_H = 44;

export function Chart({ title, points, percent, warn, bad, now, format }: ChartProps) {
  const host = useRef<HTMLDivElement | null>(null);
  const plot = useRef<uPlot | null>(null);
  const [xs, ys] = chartSeries(points, now);
  const top = scaleTop(ys, percent);
  const limits = useRef({ warn, bad, top });
  limits.current = { warn, bad, top };

  useEffect(() => {
    if (!host.current) return;
    const opts: uPlot.Options = {
      width: CHART_W,
      height: CHART_H,
      legend: { show: false },
      cursor: { show: false },
      axes: [{ show: false }, { show: false }],
      scales: { x: { time: false }, y: { range: () => [0, limits.current.top] } },
      series: [{}, { stroke: 'var(--accent, #7aa2f7)', width: 1.5, spanGaps: false, points: { show: false } }],
      hooks: {
        draw: [
          (u: uPlot) => {
            const ctx = u.ctx;
            const { left, width } = u.bbox;
            for (const [v, colour] of [
              [limits.current.warn, '#e0af68'],
              [limits.current.bad, '#f7768e'],
            ] as const) {
              if (v === undefined || !(v < limits.current.top)) continue;
              const y = u.valToPos(v, 'y', true);
              ctx.save();
              ctx.strokeStyle = colour;
              ctx.setLineDash([3, 3]);
              ctx.beginPath();
              ctx.moveTo(left, y);
              ctx.lineTo(left + width, y);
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
  }, []);

  useEffect(() => {
    const p = plot.current;
    if (!p) return;
    p.batch(() => {
      p.setScale('x', { min: (now - HOUR_MS) / 1000, max: now / 1000 });
      p.setData([xs, ys] as uPlot.AlignedData, false);
      p.setScale('x', { min: (now - HOUR_MS) / 1000, max: now / 1000 });
    });
  });

  const last = ys.length ? ys[ys.length - 1] : null;
  return (
    <div className="mon-chart" data-testid="mon-chart">
      <div className="mon-chart-head">
        <span>{title}</span>
        {last !== null && <span className="mono">{format ? format(last) : `${Math.round(last)}%`}</span>}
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
