import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { createApi } from '../bridge/api';
import { Bridge } from '../bridge/bridge';
import { FakeTransport } from '../bridge/fake';
import { App, rootClasses } from './App';
import { dragAction } from './drag_region';

describe('main frame', () => {
  it('renders the title area as the drag region with the three window buttons', () => {
    const api = createApi(new Bridge(new FakeTransport('main')));
    const html = renderToStaticMarkup(<App api={api} search="" />);
    expect(html).toContain('data-vornik-drag-region=""');
    expect(html).toContain('>Vornik<');
    for (const caption of ['Свернуть', 'Развернуть', 'Закрыть']) expect(html).toContain(`aria-label="${caption}"`);
  });

  it('marks the root of a detached window aux-win and frameless, the main one frameless', () => {
    expect(rootClasses('main')).toEqual(['frameless']);
    expect(rootClasses('sftp')).toEqual(['aux-win', 'frameless']);
  });
});

describe('drag region presses', () => {
  const el = (inRegion: boolean, interactive: boolean) => ({
    closest: (sel: string) => (sel.startsWith('[data-vornik-drag-region]') ? inRegion : interactive) || null,
  });
  it.each<[string, number, number, ReturnType<typeof el>, ReturnType<typeof dragAction>]>([
    ['a press in the region drags', 0, 1, el(true, false), 'drag'],
    ['a double press toggles maximization', 0, 2, el(true, false), 'toggle'],
    ['the right button does nothing', 2, 1, el(true, false), null],
    ['a button inside the region keeps its click', 0, 1, el(true, true), null],
    ['outside the region nothing happens', 0, 1, el(false, false), null],
  ])('%s', (_n, button, detail, target, expected) => {
    expect(dragAction({ button, detail, target, preventDefault() {} })).toBe(expected);
  });
});
