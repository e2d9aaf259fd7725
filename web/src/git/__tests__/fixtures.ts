// Small commit histories for the graph tests: commits named by letters, parents first-parent first.
import type { GitCommit } from '../types';

export function commit(hash: string, parents: string[] = [], extra: Partial<GitCommit> = {}): GitCommit {
  return {
    hash,
    shortHash: hash.slice(0, 7),
    parents,
    author: 'Ada',
    authorEmail: 'ada@example.com',
    timestamp: 0,
    message: `subject ${hash}`,
    subject: `subject ${hash}`,
    branches: [],
    tags: [],
    isHead: false,
    ...extra,
  };
}

// "M:A,B A:R B:R R:" -> commits in that order; a leading "*" marks HEAD.
export function history(spec: string): GitCommit[] {
  return spec
    .trim()
    .split(/\s+/)
    .map((item) => {
      const head = item.startsWith('*');
      const [hash, parents] = item.replace('*', '').split(':');
      return commit(hash, parents ? parents.split(',') : [], { isHead: head });
    });
}
