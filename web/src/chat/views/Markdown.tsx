// Markdown of user and agent text. Agent text is untrusted: HTML inside it is shown as text, never
// parsed, and links cannot run script (react-markdown's URL filter). Math and code highlighting
// build their elements as syntax trees (no raw HTML), and KaTeX runs with its untrusted defaults.
//
// A streamed message grows by small pieces; re-parsing all of it per piece would make a long
// answer quadratic. The text is cut into top-level blocks, and each block renders on its own,
// memoised on its text: a new piece re-parses only the last block. A cut may only fall where the
// whole text's parse starts a new top-level block, so that the pieces render as one pass over the
// whole text would: never inside a list item (an indented paragraph after a blank line still
// belongs to it), a block quote, a fence, math or an HTML block. Reference definitions and
// footnotes reach across blocks, so a text that may hold one renders in one pass.
// A long plain paragraph (a stream of words without blank lines, over 1,024 characters) is cut
// further into segments of about 512 characters (the growing last one is parsed again per frame
// while it streams), at sentence ends or spaces where no inline markup is open and a letter
// follows; the segments flow on inline inside the one paragraph, so that it reads as one. A block
// or segment that holds nothing the parser would read as markup is shown as it stands, without
// the parser. Blocks that mount past the
// frame's slice render in a later frame (render-slice.ts).
//
// Math (KaTeX) and code highlighting are loaded on first need (or a while after a chat panel
// shows, ChatPanel.tsx), in a chunk of their own, so that the first paint does not wait for them;
// a text that needs them renders plain until they are in.
import { memo, useEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import { Check, Copy, FileCode } from 'lucide-react';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { mathFromMarkdown } from 'mdast-util-math';
import { math } from 'micromark-extension-math';
import { useRenderSlice } from './render-slice';

// Resolves in a task a little longer than a frame later. A timer asks for no frame, so an idle
// page stays still; on a page that draws, a frame goes by in between.
const FRAME_PAUSE_MS = 20;
const framePause = () => new Promise<void>((resolve) => setTimeout(resolve, FRAME_PAUSE_MS));

// Whether a line may be (a line of) a link reference or footnote definition: "]:" with nothing
// before its label but container marks, or the end of a label that began on an earlier line.
// Code such as `d[k]:` is not one; a false yes only costs speed.
function mayDefine(line: string): boolean {
  const plain = line.replace(/\\./g, '__');
  const at = plain.indexOf(']:');
  if (at < 0) return false;
  const before = plain.slice(0, at).replace(/^(?:[ \t]*(?:>|[*+-](?=[ \t])|\d{1,9}[.)](?=[ \t])))*[ \t]*/, '');
  const open = before.indexOf('[');
  return open === -1 || (open === 0 && before.indexOf('[', 1) === -1);
}

export const mayHoldDefinitions = (text: string): boolean => text.includes(']:') && text.split('\n').some(mayDefine);

// Whether the parser, after `before` and a blank line, starts a new top-level block with a line
// at the margin. Blocks before such a start are closed for good: no later line reopens them. The
// answer depends on `before` and on the kind of line only: a list item may continue a list of its
// own marker; any other line is taken in only by what takes in every line (an open fence, math
// block or HTML block). So a short line of the same kind serves as the probe.
// Only block structure matters, so the parse is CommonMark with math, whose fences run across
// blank lines like code fences do; answers are kept, as every render asks again.
const verdicts = new Map<string, boolean>();

// A line that may open a fence, a math block or an HTML block: its mark after any indentation and
// container marks (a false yes only costs a parse).
const MAY_OPEN = /^(?:[ \t>]|[*+-][ \t]|\d{1,9}[.)][ \t])*(?:`{3}|~{3}|\$\$|<)/m;
// A line that may start a list item, inside any containers.
const MAY_LIST = /^[ \t>]*(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)/m;

function closesBefore(before: string, probe: string): boolean {
  // Any line but a list item ends every block after a blank line except a fence, a math block or
  // an HTML block, and none of these can be open without a line that may open one; a list item
  // may also go on a list, and there is none without a line that starts an item.
  if (!MAY_OPEN.test(before) && (probe === 'x' || !MAY_LIST.test(before))) return true;
  const key = `${probe}\u0000${before}`;
  let verdict = verdicts.get(key);
  if (verdict === undefined) {
    const at = before.length + 2;
    const tree = fromMarkdown(`${before}\n\n${probe}`, { extensions: [math()], mdastExtensions: [mathFromMarkdown()] });
    // A fence, math or HTML block left open inside a list item takes the blank lines up to the
    // item's end as its content, which a cut would drop: the block before must end before them.
    verdict = tree.children.some(
      (node, i) => node.position?.start.offset === at && (i === 0 || (tree.children[i - 1].position?.end.offset ?? at) <= before.length),
    );
    if (verdicts.size > 1000) verdicts.clear();
    verdicts.set(key, verdict);
  }
  return verdict;
}

const LIST_ITEM = /^(?:([*+-])|\d{1,9}([.)]))(?:[ \t]|$)/;

function probeFor(line: string): string {
  const item = LIST_ITEM.exec(line);
  if (!item) return 'x';
  return item[1] ? `${item[1]} x` : `1${item[2]} x`;
}

// The top-level blocks of `text`, cut at blank lines. A cheap look at the lines proposes a cut
// (outside what looks like a fence, before a line that starts at the margin); the parser
// confirms it.
export function splitBlocks(text: string): string[] {
  if (mayHoldDefinitions(text)) return text.trim() === '' ? [] : [text.replace(/^(?:[ \t]*\n)+/, '').replace(/\s+$/, '')];
  const blocks: string[] = [];
  let current: string[] = [];
  let blanks: string[] = [];
  let fence: { mark: string; size: number } | null = null;
  for (const line of text.split('\n')) {
    if (line.trim() === '') {
      if (current.length > 0) blanks.push(line);
      continue;
    }
    if (blanks.length > 0) {
      const before = current.join('\n');
      if (fence === null && /^\S/.test(line) && closesBefore(before, probeFor(line))) {
        blocks.push(before);
        current = [];
      } else {
        current.push(...blanks);
      }
      blanks = [];
    }
    current.push(line);
    const marker = /^\s*(`{3,}|~{3,}|\${2,})(.*)$/.exec(line);
    if (marker) {
      const [, run, rest] = marker;
      if (fence === null) {
        // A backtick fence's info text holds no backtick; "$$x$$" on one line is inline math.
        if (!(run[0] === '`' && rest.includes('`')) && !(run[0] === '$' && rest.includes('$'))) fence = { mark: run[0], size: run.length };
      } else if (run[0] === fence.mark && run.length >= fence.size && rest.trim() === '') {
        fence = null;
      }
    }
  }
  // Blank lines at the end stay with the last block: an open fence or HTML block holds them.
  if (current.length > 0) blocks.push([...current, ...blanks].join('\n'));
  return blocks;
}

const BLOCK_START = /^\s{0,3}([#>*+\-|=~`]|\d+[.)]\s)|^\s{4}/;
// A paragraph longer than two segments is cut: each segment ends about this far from its start,
// at the first sentence end within REACH after that (else at the first space there), where no
// inline construct is open.
export const SEGMENT = 512;
export const REACH = 128;

// Inline constructs open in a segment, followed character by character: emphasis, code and math
// marks by their runs ("**" opens once), brackets one by one.
class Openings {
  private counts = new Map<string, number>();
  private html = false;
  private escaped = false;
  private last = '';
  add(c: string) {
    if (c === '<') this.html = true;
    const run = c === this.last && '`*_~$'.includes(c);
    this.escaped = c === '\\' && !this.escaped;
    this.last = c;
    if ('`*_~$[]()'.includes(c) && !run) this.counts.set(c, (this.counts.get(c) ?? 0) + 1);
  }
  // Whether the text so far leaves nothing open, so that it can end a segment. An HTML tag keeps
  // the rest of the paragraph in one segment.
  closed(): boolean {
    const n = (c: string) => this.counts.get(c) ?? 0;
    return (
      !this.html &&
      !this.escaped &&
      ['`', '*', '_', '~', '$'].every((c) => n(c) % 2 === 0) &&
      n('[') === n(']') &&
      n('(') === n(')')
    );
  }
}

// A segment is parsed on its own, so it must not begin with what would start a block there (a
// list item, a heading, a quote, a fence, an HTML block): a cut is made only before a letter.
const LETTER = /\p{L}/u;

// Where the segment beginning at `start` ends (the index of the space after it), or -1 while the
// text does not yet decide it. The answer depends only on the text up to the character after the
// cut or to the end of the reach, so a cut, once made, stays where it is as the paragraph grows.
function cutAfter(block: string, start: number): number {
  const from = start + SEGMENT;
  if (from >= block.length) return -1;
  const open = new Openings();
  for (let i = start; i < from; i++) open.add(block[i]);
  let firstSpace = -1;
  for (let i = from; i < block.length; i++) {
    const c = block[i];
    if (c === ' ' && open.closed()) {
      // What follows the space decides whether it may be a cut; it has not arrived yet.
      if (i + 1 >= block.length) return -1;
      if (LETTER.test(block[i + 1])) {
        if (i < from + REACH && '.!?'.includes(block[i - 1])) return i;
        if (firstSpace < 0) firstSpace = i;
        if (i >= from + REACH) return firstSpace;
      }
    }
    open.add(c);
  }
  return -1;
}

// The cuts found last, by text: a streamed paragraph goes on from the cuts of its shorter self.
const knownCuts = new Map<string, number[]>();

// Whether a paragraph is long enough to be cut into segments.
const cutsLong = (block: string) => block.length > 2 * SEGMENT;

// Inline segments of a long plain paragraph, or null for any other block. The cut points depend
// only on the text before them, so a growing paragraph keeps its earlier segments.
export function paragraphSegments(block: string): string[] | null {
  if (!cutsLong(block)) return null;
  if (block.split('\n').some((line) => BLOCK_START.test(line))) return null;
  let cuts: number[] = [];
  for (const [text, known] of knownCuts) {
    if (block.startsWith(text) && known.length > cuts.length) cuts = known;
  }
  cuts = [...cuts];
  for (let at = cuts.length ? cutAfter(block, cuts[cuts.length - 1] + 1) : cutAfter(block, 0); at >= 0; at = cutAfter(block, at + 1)) {
    cuts.push(at);
  }
  if (knownCuts.size >= 16) knownCuts.delete(knownCuts.keys().next().value!);
  knownCuts.set(block, cuts);
  const segments: string[] = [];
  let start = 0;
  for (const cut of cuts) {
    segments.push(block.slice(start, cut));
    start = cut + 1;
  }
  segments.push(block.slice(start));
  return segments;
}

// The code's nodes without the line break Markdown keeps after a fenced block's last line.
function withoutFinalBreak(nodes: ReactNode): ReactNode {
  if (typeof nodes === 'string') return nodes.replace(/\n$/, '');
  if (Array.isArray(nodes) && typeof nodes[nodes.length - 1] === 'string') {
    const last = (nodes[nodes.length - 1] as string).replace(/\n$/, '');
    return last ? [...nodes.slice(0, -1), last] : nodes.slice(0, -1);
  }
  return nodes;
}

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (node && typeof node === 'object' && 'props' in node) return textOf((node.props as { children?: ReactNode }).children);
  return '';
}

// The language's icon, or a plain file icon when there is none for it.
function LanguageIcon({ language }: { language: string }) {
  const [missing, setMissing] = useState(false);
  if (!language || missing) return <FileCode size={12} className="code-block-icon" data-testid="code-block-file-icon" />;
  return <img className="code-block-icon" src={`/material-icons/${language}.svg`} alt="" onError={() => setMissing(true)} />;
}

function CodeBlock({ language, code, children }: { language: string; code: string; children?: ReactNode }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    void navigator.clipboard
      ?.writeText(code)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      })
      .catch((error) => console.error('Copy failed:', error));
  };
  return (
    <div className="code-block">
      <div className="code-block-head">
        <span className="code-block-lang">
          <LanguageIcon language={language} />
          {language ? language.toUpperCase() : 'text'}
        </span>
        <button type="button" className="link-button" data-testid="code-copy" onClick={copy}>
          {copied ? <Check size={12} /> : <Copy size={12} />} {copied ? 'Copied!' : 'Copy'}
        </button>
      </div>
      <pre>
        <code className={language ? `hljs language-${language}` : undefined}>{children ?? code}</code>
      </pre>
    </div>
  );
}

const components: Components = {
  pre({ children }) {
    const child = Array.isArray(children) ? children[0] : children;
    const props = child && typeof child === 'object' && 'props' in child ? (child.props as { className?: string; children?: ReactNode }) : {};
    const language = /language-([\w+-]+)/.exec(props.className ?? '')?.[1] ?? '';
    return (
      <CodeBlock language={language} code={textOf(children).replace(/\n$/, '')}>
        {withoutFinalBreak(props.children)}
      </CodeBlock>
    );
  },
  code({ className, children }) {
    return <code className={className ? `${className} inline-code` : 'inline-code'}>{children}</code>;
  },
  a({ href, children }) {
    return (
      <a href={href} target="_blank" rel="noreferrer noopener">
        {children}
      </a>
    );
  },
};

const plugins = [remarkGfm, remarkMath];
type RehypePlugins = NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']>;
const plainPlugins: RehypePlugins = [];

// The math and highlighting plugins once their chunk is in; whoever waits for them re-renders.
let richPlugins: RehypePlugins | null = null;
let richLoading: Promise<RehypePlugins> | null = null;
const richWaiters = new Set<() => void>();

export function loadRichMarkdown(): Promise<RehypePlugins> {
  richLoading ??= Promise.all([import('rehype-katex'), import('rehype-highlight'), import('katex/dist/katex.min.css')]).then(
    async ([katex, highlight]) => {
      // The chunk's modules were set up in the task that got them; the highlighter's set-up and
      // the renders of what waited each come a frame's time later, so that no one frame holds
      // all three.
      await framePause();
      // Code without a language, or in one the highlighter does not know, is left plain rather than guessed.
      // Setting the highlighter up registers every language it knows, which takes longer than
      // most blocks take to render; each block's renderer sets its plugins up afresh, so they all
      // get the one set up here.
      const highlightStep = highlight.default({ detect: false });
      await framePause();
      richPlugins = [katex.default, () => highlightStep] as RehypePlugins;
      for (const wake of [...richWaiters]) wake();
      void prepareLanguages(highlightStep);
      return richPlugins;
    },
    (error) => {
      // A chunk that did not load leaves the text plain; the next need tries again.
      console.error('[Markdown] Failed to load math and highlighting:', error);
      richLoading = null;
      return plainPlugins;
    },
  );
  return richLoading;
}

// The highlighter readies a language's grammar the first time it highlights that language, which
// takes a frame's worth of time (tens of milliseconds for the larger ones). The grammars of the
// languages chat code is most often in are readied ahead, one per timer task (a timer asks for
// no frame: an idle page stays still), so that a stored conversation replayed later does not pay
// for them in its own frames. Any other language is readied where it is first used.
const PREPARED_LANGUAGES = ['javascript', 'typescript', 'python', 'bash', 'shell', 'json', 'diff', 'css', 'xml', 'markdown', 'yaml', 'go', 'rust', 'java', 'cpp', 'c', 'sql'];

async function prepareLanguages(highlightStep: unknown) {
  const step = highlightStep as (tree: unknown, file: unknown) => void;
  // An unknown name only makes the step report a message to the file.
  const file = { message() {} };
  for (const name of PREPARED_LANGUAGES) {
    await framePause();
    const code = { type: 'element', tagName: 'code', properties: { className: [`language-${name}`] }, children: [{ type: 'text', value: 'x' }] };
    try {
      step({ type: 'root', children: [{ type: 'element', tagName: 'pre', properties: {}, children: [code] }] }, file);
    } catch {
      // a grammar that fails here fails where it is used, as it would have
    }
  }
}

// Whether a text may hold math or a fenced code block (a false yes only loads the chunk early).
const needsRich = (text: string) => text.includes('$') || text.includes('```') || text.includes('~~~');

function useRehypePlugins(text: string): RehypePlugins {
  const [, wake] = useReducer((n: number) => n + 1, 0);
  const waiting = richPlugins === null && needsRich(text);
  useEffect(() => {
    if (!waiting) return;
    richWaiters.add(wake);
    void loadRichMarkdown();
    return () => {
      richWaiters.delete(wake);
    };
  }, [waiting]);
  return currentRehypePlugins();
}

// The math and highlighting plugins once their chunk is in, none before.
export const currentRehypePlugins = (): RehypePlugins => richPlugins ?? plainPlugins;

// One pass of the parser over a whole text: how a block renders, and a text with definitions.
export function OnePass({ text, rehype }: { text: string; rehype: RehypePlugins }) {
  return (
    <ReactMarkdown remarkPlugins={plugins} rehypePlugins={rehype} components={components}>
      {text}
    </ReactMarkdown>
  );
}

const inlineComponents: Components = { ...components, p: ({ children }) => <>{children}</> };

// What a block showed last, kept while it waits for a slice to render with new plugins.
function useShown(text: string, rehype: RehypePlugins, render: () => ReactNode, standIn: () => ReactNode): ReactNode {
  const ready = useRenderSlice(rehype);
  const last = useRef<{ text: string; node: ReactNode } | null>(null);
  if (ready) {
    last.current = { text, node: render() };
    return last.current.node;
  }
  return last.current?.text === text ? last.current.node : standIn();
}

// Text that Markdown shows as it stands: nothing that could open inline markup, a link, an
// entity, an autolink or a line break, no white space at the end (the parser would trim it),
// and no start of a block. Such a text skips the parser; it renders as one pass over it would.
const NOT_PLAIN = /[\\`*_~$[\]<&@\n\r\0]|:\/\/|www\./i;
// It begins with a letter, or with a number that is not a list item's.
const PLAIN_START = /^(?:\p{L}|\d(?!\d{0,8}[.)](?:\s|$)))/u;
export const isPlainText = (text: string): boolean => PLAIN_START.test(text) && !NOT_PLAIN.test(text) && !/\s$/.test(text);

const InlineSegment = memo(function InlineSegment({ text, rehype }: { text: string; rehype: RehypePlugins }) {
  return isPlainText(text) ? text : <MarkdownSegment text={text} rehype={rehype} />;
});

function MarkdownSegment({ text, rehype }: { text: string; rehype: RehypePlugins }) {
  return useShown(
    text,
    rehype,
    () => (
      <ReactMarkdown remarkPlugins={plugins} rehypePlugins={rehype} components={inlineComponents}>
        {text}
      </ReactMarkdown>
    ),
    () => text,
  );
}

const MarkdownBlock = memo(function MarkdownBlock({ text, whole, rehype }: { text: string; whole?: boolean; rehype: RehypePlugins }) {
  if (!cutsLong(text) && isPlainText(text)) return <p>{text}</p>;
  return <BlockOfMarkdown text={text} whole={whole} rehype={rehype} />;
});

function BlockOfMarkdown({ text, whole, rehype }: { text: string; whole?: boolean; rehype: RehypePlugins }) {
  // A text with definitions renders in one pass: segments would lose them too.
  const segments = whole ? null : paragraphSegments(text);
  // A block past the frame's slice shows its text until its turn comes; a long paragraph's
  // segments wait each on its own.
  const shown = useShown(
    text,
    rehype,
    () =>
      segments ? null : <OnePass text={text} rehype={rehype} />,
    () => <div className="markdown-pending">{text}</div>,
  );
  // Each segment renders on its own, memoised on its text, so a piece added to the last one parses
  // that segment alone; they lay out inline, as the lines of one paragraph.
  if (segments)
    return (
      <p className="paragraph-cut">
        {segments.map((seg, i) => (
          <span key={i} className="paragraph-run">
            {i > 0 ? ' ' : ''}
            <InlineSegment text={seg} rehype={rehype} />
          </span>
        ))}
      </p>
    );
  return shown;
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const rehype = useRehypePlugins(text);
  // Cutting a text into blocks parses parts of it: a message that mounts past the slice waits too.
  const ready = useRenderSlice();
  if (!ready)
    return (
      <div className="markdown" data-testid="markdown">
        <div className="markdown-pending">{text}</div>
      </div>
    );
  const blocks = splitBlocks(text);
  const whole = blocks.length === 1 && mayHoldDefinitions(text);
  return (
    <div className="markdown" data-testid="markdown">
      {blocks.map((b, i) => (
        <MarkdownBlock key={i} text={b} whole={whole} rehype={rehype} />
      ))}
    </div>
  );
});
