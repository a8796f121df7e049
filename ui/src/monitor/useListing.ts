// One listing of a server tool (processes, services): fetched on mount and on reload,
// with the answer's note and a failure shown in the tool's own words.

import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../bridge/errors';

export interface ListingAnswer<Row> {
  ok?: boolean;
  rows?: Row[];
  note?: string;
  error?: string;
}

export function useListing<Row>(fetch: () => Promise<ListingAnswer<Row> | null | undefined>, failed: string) {
  const [rows, setRows] = useState<Row[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    setRows(null);
    fetch().then(
      (a) => {
        if (a?.ok) {
          setRows(a.rows ?? []);
          setNote(a.note ?? null);
        } else {
          setError(a?.error || failed);
          setRows([]);
        }
      },
      (e) => {
        setError(errorText(e) || failed);
        setRows([]);
      },
    );
  }, [fetch, failed]);
  useEffect(load, [load]);
  return { rows, note, error, setError, load };
}
