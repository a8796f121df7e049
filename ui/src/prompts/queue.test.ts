import { describe, expect, it } from 'vitest';
import { PromptQueue, enterSubmits, isHostKeyPrompt, keygenParams, kiAnswers, type HostKeyPrompt } from './queue';

const hk = (requestId: string): HostKeyPrompt => ({ requestId, host: 'h:22', fingerprint: 'SHA256:x', previous: '', kind: 'new' });

describe('host-key questions', () => {
  it('are answered one at a time, first in first out', () => {
    const q = new PromptQueue<HostKeyPrompt>();
    const shown: (string | undefined)[] = [];
    q.subscribe((h) => shown.push(h?.requestId));
    q.push(hk('r1'));
    q.push(hk('r2'));
    q.push(hk('r3'));
    expect(q.head!.requestId).toBe('r1');
    expect(q.shift()!.requestId).toBe('r1');
    expect(q.shift()!.requestId).toBe('r2');
    expect(q.shift()!.requestId).toBe('r3');
    expect(shown).toEqual(['r1', 'r2', 'r3', undefined]);
  });

  it('payloads without a request id are not questions', () => {
    expect(isHostKeyPrompt({ host: 'h', fingerprint: 'f' })).toBe(false);
    expect(isHostKeyPrompt(hk('x'))).toBe(true);
  });
});

describe('keyboard-interactive answers', () => {
  it('Enter submits only in the last field', () => {
    expect([enterSubmits(0, 2), enterSubmits(1, 2), enterSubmits(0, 1)]).toEqual([false, true, true]);
  });

  it('answers go in prompt order; a cancel is the empty list', () => {
    expect(kiAnswers(['123456', 'pw'], 2, false)).toEqual(['123456', 'pw']);
    expect(kiAnswers(['only'], 2, false)).toEqual(['only', '']);
    expect(kiAnswers(['a', 'b'], 2, true)).toEqual([]);
  });
});

describe('key generator parameters', () => {
  it.each<[string, string, string, object]>([
    ['neither comment nor passphrase is sent when empty', '  ', '', { type: 'ed25519' }],
    ['the comment is trimmed', ' me@box ', '', { type: 'ed25519', comment: 'me@box' }],
    ['the passphrase is sent as typed', '', ' secret ', { type: 'ed25519', passphrase: ' secret ' }],
  ])('%s', (_n, comment, pass, expected) => {
    expect(keygenParams(comment, pass)).toEqual(expected);
  });
});
