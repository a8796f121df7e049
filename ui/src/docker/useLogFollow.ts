// Following one log (a container's or a Compose service's): the previous stream is
// cancelled first, chunks of the matching "docker-logs" events are appended as they
// come, and the command's own answer is used only when no chunk came before it.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { LOADING_LOGS, appendLog, eventMatches, finalLog, type LogEvent } from './rules';

export type LogTarget =
  | { kind: 'container'; containerId: string; name: string }
  | { kind: 'compose'; composeFile: string; project: string; service: string; title: string };

type Answer = { ok?: boolean; logs?: string; error?: string };

function cancelOf(api: Api, sessionId: string, t: LogTarget) {
  if (t.kind === 'container') return api.docker.logsCancel(sessionId, t.containerId).catch(() => {});
  return api.docker.composeLogsCancel(sessionId, t.composeFile, t.service).catch(() => {});
}

export function useLogFollow(api: Api, sessionId: string) {
  const [text, setText] = useState<string | null>(null);
  const [target, setTarget] = useState<LogTarget | null>(null);
  const [following, setFollowing] = useState(false);
  const current = useRef<LogTarget | null>(null);

  useEffect(
    () =>
      api.docker.onLogs<LogEvent>((e) => {
        const t = current.current;
        if (!t || !e) return;
        const view = t.kind === 'compose' ? ('compose' as const) : { containerId: t.containerId };
        if (eventMatches(e, sessionId, view)) setText((old) => appendLog(old ?? LOADING_LOGS, e.chunk ?? ''));
      }),
    [api, sessionId],
  );

  const stop = useCallback(() => {
    const t = current.current;
    current.current = null;
    setFollowing(false);
    if (t) void cancelOf(api, sessionId, t);
  }, [api, sessionId]);

  const follow = useCallback(
    async (t: LogTarget) => {
      const old = current.current;
      if (old) await cancelOf(api, sessionId, old);
      current.current = t;
      setTarget(t);
      setText(LOADING_LOGS);
      setFollowing(true);
      try {
        const a =
          t.kind === 'container'
            ? await api.docker.logs<Answer>(sessionId, t.containerId)
            : await api.docker.composeLogs<Answer>(sessionId, t.composeFile, t.project, t.service);
        if (current.current !== t) return;
        setText((s) => finalLog(s ?? LOADING_LOGS, a ?? null));
      } catch (e) {
        if (current.current !== t) return;
        setText((s) => finalLog(s ?? LOADING_LOGS, null, errorText(e)));
      }
      current.current = null;
      setFollowing(false);
    },
    [api, sessionId],
  );

  /** Hands the stream over to another view without cancelling it: the new view's stream takes its key. */
  const release = useCallback(() => {
    current.current = null;
    setFollowing(false);
  }, []);

  // A view that goes away stops what it follows.
  useEffect(() => () => {
    const t = current.current;
    current.current = null;
    if (t) void cancelOf(api, sessionId, t);
  }, [api, sessionId]);

  return { text, target, following, follow, stop, release, setText };
}
