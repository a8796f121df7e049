// The lines scripts/bench collects from the browser benchmarks, as bench/result.hpp
// prints them for the native ones: `RESULT {...}` per figure, `SKIP {...}` when the
// machine lacks what the benchmark needs. Goals live in bench/goals.json.

/** scripts/bench --quick: a size that fits a few minutes in all. */
export const quick = () => !!process.env.VORNIK_BENCH_QUICK && process.env.VORNIK_BENCH_QUICK !== '0';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[(s.length - 1) >> 1] : null;
};

/**
 * One figure: key (stable, for goals.json), what, ours and reference (medians;
 * reference null where there is none), unit, ratios (one per round), ratio (what
 * divides by what), fault (optional: why the figure meets no goal).
 */
export function result(r) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? +v.toPrecision(6) : null);
  const line = {
    key: r.key,
    what: r.what,
    ours: num(r.ours),
    reference: num(r.reference),
    unit: r.unit || '',
    ratios: (r.ratios || []).filter((x) => Number.isFinite(x)).map(num),
    ratio: r.ratio || '',
    ...(r.fault ? { fault: r.fault } : {}),
  };
  console.log(`RESULT ${JSON.stringify(line)}`);
}

export { median };

/** The benchmark cannot run here: one row saying why, never a figure. */
export function skip(why) {
  console.log(`SKIP ${JSON.stringify({ why })}`);
}
