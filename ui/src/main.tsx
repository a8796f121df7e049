import { createRoot } from 'react-dom/client';
import '@xterm/xterm/css/xterm.css';
import { installApi } from './bridge';
import { installPageHandlers } from './bridge/page';
import { App, rootClasses } from './app/App';
import { installDragRegion } from './app/drag_region';
import { viewFromQuery } from './windows/labels';

installPageHandlers(window as unknown as Parameters<typeof installPageHandlers>[0]);
const api = installApi();
const search = window.location.search;
document.documentElement.classList.add(...rootClasses(viewFromQuery(search)));
installDragRegion(document as unknown as Parameters<typeof installDragRegion>[0], api.label, (cmd, args) => api.invoke(cmd, args));

createRoot(document.getElementById('root')!).render(<App api={api} search={search} />);
