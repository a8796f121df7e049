// The detached file manager window ("sftp-…"): one panel filling the window; "back"
// hands it to the main window's tab again and closes this window.
import { useMemo } from 'react';
import type { Api } from '../bridge/api';
import { useWindowSettingsStore } from '../settings/useSettings';
import { OPEN_EDITOR, REATTACH_SFTP, windowCommands } from '../windows/framework';
import { FilePanel } from './FilePanel';

export function SftpWindowView({ api, search }: { api: Api; search: string }) {
  const sessionId = useMemo(() => new URLSearchParams(search).get('sessionId') ?? '', [search]);
  const { store: settings, loaded } = useWindowSettingsStore(api);
  if (!sessionId || !loaded) return null;
  return (
    <FilePanel
      api={api}
      sessionId={sessionId}
      settings={settings}
      detached
      onOpenEditor={(remotePath) => void api.emit(OPEN_EDITOR, { sessionId, remotePath })}
      onReattach={async () => {
        await api.emit(REATTACH_SFTP, { sessionId });
        await windowCommands(api.invoke).destroy(api.label).catch(() => {});
      }}
    />
  );
}
