// The reply records of the native Git commands, as the page reads them. Keys and value texts are
// those the native side writes; nothing here is computed.

export type GitFileState =
  | 'modified'
  | 'added'
  | 'deleted'
  | 'renamed'
  | 'copied'
  | 'untracked'
  | 'ignored'
  | 'conflicted'
  | 'typechange';

export interface GitFileStatus {
  path: string; // repository-relative, "/" separators
  oldPath: string | null; // the source of a rename
  status: GitFileState;
  staged: boolean;
}

export interface GitRepoStatus {
  branch: string; // short name, or "HEAD" when HEAD is on no branch
  head: string | null;
  files: GitFileStatus[];
  hasConflicts: boolean;
  state: string; // "normal", "merge", "rebase", ...
}

export interface GitCommit {
  hash: string;
  shortHash: string;
  parents: string[]; // first parent first
  author: string;
  authorEmail: string;
  timestamp: number;
  message: string;
  subject: string;
  branches: string[];
  tags: string[];
  isHead: boolean;
}

export interface GitGraphLane {
  id: string; // hash of the commit the lane leads to
  color: number; // 0..7
}

export type GraphNodeKind = 'head' | 'merge' | 'normal';

export interface GitGraphRow {
  commit: GitCommit;
  inputLanes: GitGraphLane[];
  outputLanes: GitGraphLane[];
  nodeIndex: number;
  nodeColor: number;
  kind: GraphNodeKind;
}

export interface GitCommitPage {
  rows: GitGraphRow[];
  hasMore: boolean;
  totalCount: number | null;
}

export interface GitBranch {
  name: string;
  isRemote: boolean;
  isHead: boolean;
  upstream: string | null;
  ahead: number;
  behind: number;
  target: string | null;
}

export interface GetCommitsOptions {
  limit?: number;
  skip?: number;
  branch?: string;
  allBranches?: boolean;
}
