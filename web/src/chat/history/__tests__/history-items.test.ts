// The chat history list's items: which rows become items, their titles, display times and order.
import { displayTime, historyTitle, isHeldItem, itemSessionId, sessionMatches, toHistoryItems } from '../history-items';

const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

describe('chat history items', () => {
  it('titles are the first line, cut to 57 characters and "..." past 60', () => {
    const cases: [string, string][] = [
      ['Fix the build', 'Fix the build'],
      ['first line\nsecond line', 'first line'],
      ['x'.repeat(60), 'x'.repeat(60)],
      ['x'.repeat(61), `${'x'.repeat(57)}...`],
      ['é'.repeat(70), `${'é'.repeat(57)}...`],
      ['', ''],
    ];
    for (const [text, title] of cases) expect(historyTitle(text)).toBe(title);
  });

  it('display times', () => {
    const now = at(2026, 6, 15, 12, 0);
    const cases: [number, string][] = [
      [now - 30_000, 'just now'],
      [now - 5 * 60_000, '5m ago'],
      [now - 59 * 60_000, '59m ago'],
      [at(2026, 6, 15, 9, 7), 'today 09:07'],
      [at(2026, 6, 14, 8, 30), 'yesterday 08:30'],
      [at(2026, 3, 7, 10, 0), '03-07 10:00'],
      [at(2025, 12, 31, 23, 59), '12/31/2025'],
    ];
    for (const [ms, text] of cases) expect(displayTime(ms, now)).toBe(text);
  });

  it('rows without a first message are left out; the rest go newest first by message time, else file time', () => {
    const now = at(2026, 6, 15, 12, 0);
    const items = toHistoryItems(
      [
        { file_path: '/p/a.jsonl', last_modified: String(now / 1000 - 7200), agent_type: 'claude-code', first_message: 'older', session_id: 'a' },
        { file_path: '/p/b.jsonl', last_modified: String(now / 1000), agent_type: 'claude-code' },
        { file_path: '/p/c.json', last_modified: '1', agent_type: 'gemini-cli', first_message: 'newest',
          message_timestamp: new Date(now - 60_000 * 3).toISOString(), project_path: '/w' },
      ],
      now,
    );
    expect(items.map((i) => [i.title, i.timestamp, i.id, i.projectPath])).toEqual([
      ['newest', '3m ago', 'gemini-cli-/p/c.json', '/w'],
      ['older', 'today 10:00', 'claude-code-/p/a.jsonl', ''],
    ]);
  });

  it('the session id of an item, and which session a worker holds', () => {
    expect(itemSessionId({ sessionId: 's1', filePath: '/x/other.jsonl' })).toBe('s1');
    expect(itemSessionId({ filePath: 'C:\\x\\abc.jsonl' })).toBe('abc');
    expect(itemSessionId({ filePath: '/x/abc.jsonl' })).toBe('abc');
    const session = { id: 'p1', agentId: 'claude-code', status: 'running' as const, instanceId: 'i', claudeSessionId: 'abc' };
    expect(sessionMatches(session, 'abc')).toBe(true);
    expect(sessionMatches(session, 'zzz')).toBe(false);
    expect(sessionMatches(undefined, 'abc')).toBe(false);
    const item = toHistoryItems([{ file_path: '/x/abc.jsonl', last_modified: '1', agent_type: 'claude-code', first_message: 'm' }])[0];
    expect(isHeldItem(item, session)).toBe(true);
    expect(isHeldItem(item, { ...session, claudeSessionId: 'other' })).toBe(false);
  });
});
