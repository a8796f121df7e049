// The update flow's ties to the window: the updater plug-in, the dialogs, the clipboard.

import type { Api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { UpdateDeps, UpdateInfo } from './update';

export function updateDeps(api: Api): UpdateDeps {
  return {
    check: () => api.updater.check<UpdateInfo | null>(),
    installKind: () => api.app.installKind(),
    downloadAndInstall: () => api.updater.downloadAndInstall(),
    restart: () => api.app.restart(),
    ask: (text, opts) => api.dialogs.ask(text, opts),
    message: (text, opts) => api.dialogs.message(text, opts),
    copy: (text) => api.clipboard.write(text),
    errorText,
  };
}
