// The code editor (CodeMirror 6) of the editor tab and the highlighter of the
// comparison lines. This module and the language packs load only when an editor tab
// or the comparison view is first shown.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { HighlightStyle, LanguageSupport, StreamLanguage, syntaxHighlighting, type Language } from '@codemirror/language';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { highlightTree, tags as t } from '@lezer/highlight';
import { StyleModule } from 'style-mod';
import type { SyntaxMode } from './rules';

async function languageOf(mode: SyntaxMode): Promise<Language | LanguageSupport | null> {
  switch (mode) {
    case 'python': return (await import('@codemirror/lang-python')).python();
    case 'javascript': return (await import('@codemirror/lang-javascript')).javascript({ jsx: true });
    case 'typescript': return (await import('@codemirror/lang-javascript')).javascript({ jsx: true, typescript: true });
    case 'json': return (await import('@codemirror/lang-json')).json();
    case 'yaml': return (await import('@codemirror/lang-yaml')).yaml();
    case 'markdown': return (await import('@codemirror/lang-markdown')).markdown();
    case 'html': return (await import('@codemirror/lang-html')).html();
    case 'css': return (await import('@codemirror/lang-css')).css();
    case 'dockerfile': return StreamLanguage.define((await import('@codemirror/legacy-modes/mode/dockerfile')).dockerFile);
    case 'nginx': return StreamLanguage.define((await import('@codemirror/legacy-modes/mode/nginx')).nginx);
    case 'toml': return StreamLanguage.define((await import('@codemirror/legacy-modes/mode/toml')).toml);
    case 'shell': return StreamLanguage.define((await import('@codemirror/legacy-modes/mode/shell')).shell);
    case 'properties': return StreamLanguage.define((await import('@codemirror/legacy-modes/mode/properties')).properties);
    default: return null;
  }
}

// The editor in the page's own colours: the theme variables are CSS, so the editor
// follows a theme change without being made again.
const pageTheme = EditorView.theme({
  '&': { backgroundColor: 'var(--bg)', color: 'var(--text)' },
  '.cm-content': { caretColor: 'var(--text)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--text)' },
  '.cm-gutters': { backgroundColor: 'var(--panel, var(--bg))', color: 'var(--muted)', borderRight: '1px solid var(--border)' },
  '.cm-activeLine': { backgroundColor: 'rgba(var(--fg-rgb), 0.06)' },
  '.cm-activeLineGutter': { backgroundColor: 'rgba(var(--fg-rgb), 0.08)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': { backgroundColor: 'rgba(var(--accent-rgb), 0.3)' },
  '.cm-selectionMatch': { backgroundColor: 'rgba(var(--accent-rgb), 0.18)' },
  '.cm-searchMatch': { backgroundColor: 'rgba(var(--warn-rgb), 0.3)', outline: '1px solid rgba(var(--warn-rgb), 0.6)' },
  '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: 'rgba(var(--accent-rgb), 0.45)' },
  '.cm-panels': { backgroundColor: 'var(--panel, var(--bg))', color: 'var(--text)' },
  '.cm-panels.cm-panels-top': { borderBottom: '1px solid var(--border)' },
  '.cm-panels.cm-panels-bottom': { borderTop: '1px solid var(--border)' },
  '.cm-textfield': { backgroundColor: 'var(--bg)', color: 'var(--text)', border: '1px solid var(--border)' },
  '.cm-button': { backgroundImage: 'none', backgroundColor: 'var(--panel-2, var(--panel))', color: 'var(--text)', border: '1px solid var(--border)' },
});

// The search panel's words.
const phrases = EditorState.phrases.of({
  Find: 'Найти',
  Replace: 'Заменить на',
  next: 'далее',
  previous: 'назад',
  all: 'все',
  'match case': 'с учётом регистра',
  regexp: 'регулярное выражение',
  'by word': 'слово целиком',
  replace: 'заменить',
  'replace all': 'заменить все',
  close: 'закрыть',
  'current match': 'текущее совпадение',
  'replaced $ matches': 'заменено совпадений: $',
  'replaced match on line $': 'заменено в строке $',
  'on line': 'в строке',
  'Go to line': 'Перейти к строке',
  go: 'перейти',
});

/** Code colours from the theme's accents, readable on a dark and on a light page alike. */
export const pageHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword], color: 'var(--accent)' },
  { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--green)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--warn)' },
  { tag: [t.comment, t.lineComment, t.blockComment, t.meta], color: 'var(--muted)', fontStyle: 'italic' },
  { tag: [t.typeName, t.className, t.namespace, t.tagName], color: 'var(--accent-2, var(--accent))' },
  { tag: [t.propertyName, t.attributeName, t.definition(t.variableName)], color: 'var(--text)', fontWeight: '600' },
  { tag: t.invalid, color: 'var(--danger)' },
  { tag: t.heading, fontWeight: 'bold', color: 'var(--accent)' },
  { tag: t.link, textDecoration: 'underline' },
]);

export interface EditorHandle {
  destroy(): void;
  focus(): void;
  text(): string;
}

export async function createEditor(
  parent: HTMLElement,
  opts: { text: string; mode: SyntaxMode; fontFamily?: string; fontSize?: number; onChange: (text: string) => void; onSave: () => void },
): Promise<EditorHandle> {
  const lang = await languageOf(opts.mode).catch(() => null);
  const theme = EditorView.theme({
    '&': { height: '100%', fontSize: `${opts.fontSize ?? 13}px` },
    '.cm-scroller': { fontFamily: opts.fontFamily || 'monospace' },
  });
  const extensions: Extension[] = [
    lineNumbers(),
    history(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    search({ top: true }),
    phrases,
    syntaxHighlighting(pageHighlight),
    pageTheme,
    keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => (opts.onSave(), true) }, indentWithTab, ...searchKeymap, ...defaultKeymap, ...historyKeymap]),
    EditorView.updateListener.of((u) => {
      if (u.docChanged) opts.onChange(u.state.doc.toString());
    }),
    theme,
  ];
  if (lang) extensions.push(lang);
  const view = new EditorView({ state: EditorState.create({ doc: opts.text, extensions }), parent });
  return { destroy: () => view.destroy(), focus: () => view.focus(), text: () => view.state.doc.toString() };
}

/** Spans of one line of text, highlighted in `mode`; plain text when that fails. */
export type Span = { text: string; cls: string };
export async function highlighter(mode: SyntaxMode): Promise<(line: string) => Span[]> {
  const plain = (line: string) => [{ text: line, cls: '' }];
  const lang = await languageOf(mode).catch(() => null);
  if (!lang) return plain;
  const language = 'language' in lang ? lang.language : lang;
  if (pageHighlight.module) StyleModule.mount(document, pageHighlight.module);
  return (line: string) => {
    try {
      const out: Span[] = [];
      let at = 0;
      highlightTree(language.parser.parse(line), pageHighlight, (from, to, cls) => {
        if (from > at) out.push({ text: line.slice(at, from), cls: '' });
        out.push({ text: line.slice(from, to), cls });
        at = to;
      });
      if (at < line.length) out.push({ text: line.slice(at), cls: '' });
      return out;
    } catch {
      return plain(line);
    }
  };
}
