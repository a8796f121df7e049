// The code editor (CodeMirror 6) of the editor tab and the highlighter of the
// comparison lines. This module and the language packs load only when an editor tab
// or the comparison view is first shown.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { LanguageSupport, StreamLanguage, defaultHighlightStyle, syntaxHighlighting, type Language } from '@codemirror/language';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { highlightTree } from '@lezer/highlight';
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
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => (opts.onSave(), true) }, indentWithTab, ...defaultKeymap, ...historyKeymap]),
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
  if (defaultHighlightStyle.module) StyleModule.mount(document, defaultHighlightStyle.module);
  return (line: string) => {
    try {
      const out: Span[] = [];
      let at = 0;
      highlightTree(language.parser.parse(line), defaultHighlightStyle, (from, to, cls) => {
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
