// A file tab's view: the file's content, or the change an agent made to it, read only.
import { useEffect, useState } from 'react';
import { Eye, FileQuestion, TriangleAlert } from 'lucide-react';
import { HostService } from '../../shell/native/host-service';
import { deriveFilepath, isDiffKind, type TabToolCall } from '../tabs/tab-model';
import { CodeView } from './CodeView';
import { getLanguageFromPath, getMimeType, previewKind } from './languages';

// Diff tabs show two lines of context around each change, as `diff -U2` does.
export const DIFF_CONTEXT_LINES = 2;

type Loaded =
  | { kind: 'loading' }
  | { kind: 'text'; text: string }
  | { kind: 'image'; src: string }
  | { kind: 'unsupported' }
  | { kind: 'error'; message: string };

const lang = (path: string | undefined) => {
  const l = getLanguageFromPath(path);
  return l === 'text' ? undefined : l;
};

export function diffOf(toolCall: TabToolCall): { oldText: string; newText: string; path: string } | null {
  if (!isDiffKind(toolCall.kind)) return null;
  const diffs = (toolCall.content ?? []).filter((c) => c.type === 'diff');
  if (diffs.length === 0) return null;
  const join = (xs: (string | null | undefined)[]) => xs.filter((x): x is string => !!x && x.trim() !== '').join('\n');
  return {
    oldText: join(diffs.map((d) => d.oldText)),
    newText: join(diffs.map((d) => d.newText)),
    path: diffs[0].path || deriveFilepath(toolCall) || 'Unknown file',
  };
}

function contentText(toolCall: TabToolCall): string | undefined {
  for (const c of toolCall.content ?? []) {
    const text = c.type === 'content' && c.content?.type === 'text' ? c.content.text : typeof c.text === 'string' ? c.text : undefined;
    if (typeof text === 'string') return text.replace(/^```[^\n]*\n?/, '').replace(/\n```$/, '').trim();
  }
  return undefined;
}

export async function loadPreview(toolCall: TabToolCall): Promise<Loaded> {
  const path = deriveFilepath(toolCall);
  const kind = previewKind(path);
  if (kind === 'unsupported') return { kind: 'unsupported' };
  if (kind === 'text' && (toolCall.content?.length ?? 0) > 0) {
    const text = contentText(toolCall);
    if (text !== undefined) return { kind: 'text', text };
  }
  let imageFailed = false;
  if (path) {
    try {
      if (kind === 'image') return { kind: 'image', src: `data:${getMimeType(path)};base64,${await HostService.readFileAsBase64(path)}` };
      return { kind: 'text', text: (await HostService.readFileContent(path)) || '' };
    } catch (error) {
      console.error('[FilePreview] Failed to load file:', error);
      if (kind === 'text' && String(error).includes('UTF-8')) return { kind: 'unsupported' };
      if (kind === 'image') imageFailed = true;
    }
  }
  const out = toolCall.rawOutput;
  if (kind === 'text' && typeof out === 'string') return { kind: 'text', text: out };
  if (kind === 'text' && out && typeof out === 'object' && 'content' in out) return { kind: 'text', text: String(out.content ?? '') };
  if (imageFailed) return { kind: 'error', message: 'Failed to load image file' };
  if (path) return { kind: 'text', text: '' };
  return { kind: 'error', message: 'No content available for preview' };
}

export function FilePreview({ toolCall, className, refreshKey }: { toolCall: TabToolCall; className?: string; refreshKey?: number }) {
  const path = deriveFilepath(toolCall);
  const diff = diffOf(toolCall);
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading' });

  useEffect(() => {
    if (diff) return;
    let live = true;
    setLoaded({ kind: 'loading' });
    loadPreview(toolCall)
      .then((l) => live && setLoaded(l))
      .catch((e) => live && setLoaded({ kind: 'error', message: e instanceof Error ? e.message : 'Failed to load content' }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toolCall.toolCallId, JSON.stringify(toolCall.content ?? []), refreshKey]);

  let body;
  if (diff) {
    body = <CodeView mode="diff" oldCode={diff.oldText} newCode={diff.newText} language={lang(diff.path)} viewMode="unified" wordWrap contextLines={DIFF_CONTEXT_LINES} />;
  } else if (loaded.kind === 'loading') {
    body = (
      <div className="preview-message">
        <div>Loading file content...</div>
        <div className="preview-path">{path}</div>
      </div>
    );
  } else if (loaded.kind === 'text') body = <CodeView mode="normal" code={loaded.text} language={lang(path)} wordWrap />;
  else if (loaded.kind === 'image')
    body = (
      <div className="preview-image">
        <img src={loaded.src} alt={path} />
      </div>
    );
  else if (loaded.kind === 'unsupported')
    body = (
      <div className="preview-message" data-testid="preview-unsupported">
        <FileQuestion size={32} />
        <div className="preview-title">Preview not supported</div>
        <div>This file type cannot be previewed in the editor.</div>
        <div className="preview-path">{path}</div>
      </div>
    );
  else
    body = (
      <div className="preview-message" data-testid="preview-error">
        <TriangleAlert size={32} />
        <div className="preview-title">Failed to load file content</div>
        <div>{loaded.message}</div>
        <div>Tool Call Kind: {toolCall.kind}</div>
        <div>File Path: {path ?? 'None'}</div>
        <div>Has Content: {(toolCall.content?.length ?? 0) > 0 ? 'Yes' : 'No'}</div>
        <div>Content Length: {toolCall.content?.length ?? 0}</div>
        <div>Has Raw Input: {toolCall.rawInput ? 'Yes' : 'No'}</div>
        <div>Has Raw Output: {toolCall.rawOutput ? 'Yes' : 'No'}</div>
        <div className="preview-path">{path}</div>
      </div>
    );

  return (
    <div className={`file-preview ${className ?? ''}`} data-testid="file-preview" data-path={path}>
      <div className="file-preview-head">
        <Eye size={12} /> Preview Only
      </div>
      <div className="file-preview-body">{body}</div>
    </div>
  );
}
