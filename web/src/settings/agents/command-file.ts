// Command files: Markdown with a front matter, one per slash command, in ~/.claude/commands.
//
// The reader takes "description" and "argument-hint"; every other front-matter key ("allowed-tools",
// "model", ...) is kept as its raw lines so that editing a command in the dialog writes them back
// unchanged.

export interface CommandFile {
  // "/" followed by the file name without ".md".
  name: string;
  // The body after the front matter, trimmed.
  prompt: string;
  // The same body untrimmed.
  content: string;
  filePath: string;
  description?: string;
  argumentHint?: string;
  // Raw lines of the front-matter keys this reader does not use, in file order.
  otherFrontMatter?: string[];
}

const FENCE = '---';
const DESCRIPTION = 'description:';
const ARGUMENT_HINT = 'argument-hint:';

const isContinuation = (line: string) => line.startsWith(' ') || line.startsWith('\t');

function commandName(path: string): string {
  const file = path.split(/[\\/]/).pop() ?? path;
  return `/${file.replace(/\.md$/i, '')}`;
}

export function parseCommandFile(text: string, path: string): CommandFile | null {
  try {
    const lines = text.split(/\r?\n/);
    const open = lines.findIndex((l) => l.trim() === FENCE);
    if (open < 0) return null;
    let close = -1;
    for (let i = open + 1; i < lines.length; i++)
      if (lines[i].trim() === FENCE) {
        close = i;
        break;
      }
    if (close < 0) return null;
    let description: string | undefined;
    let argumentHint: string | undefined;
    const other: string[] = [];
    for (let i = open + 1; i < close; ) {
      const line = lines[i];
      const trimmed = line.trim();
      let end = i + 1;
      while (end < close && isContinuation(lines[end])) end++;
      if (trimmed.startsWith(DESCRIPTION) || trimmed.startsWith(ARGUMENT_HINT)) {
        const parts = [trimmed.slice(trimmed.indexOf(':') + 1).trim(), ...lines.slice(i + 1, end).map((l) => l.trim())];
        const value = parts.filter((p) => p !== '').join(' ');
        if (trimmed.startsWith(DESCRIPTION)) description = value || undefined;
        else argumentHint = value || undefined;
      } else if (trimmed !== '') {
        other.push(...lines.slice(i, end));
      }
      i = end;
    }
    const content = lines.slice(close + 1).join('\n');
    const command: CommandFile = { name: commandName(path), prompt: content.trim(), content, filePath: path };
    if (description) command.description = description;
    if (argumentHint) command.argumentHint = argumentHint;
    if (other.length > 0) command.otherFrontMatter = other;
    return command;
  } catch (error) {
    console.error('Failed to parse command file:', error);
    return null;
  }
}

const heading = (name: string) => `# Claude Command: ${name}`;

// One line of front matter: line breaks of a value entered in the form become spaces.
const oneLine = (value: string) => value.replace(/\s*\r?\n\s*/g, ' ').trim();

// The written form. A prompt that already starts with this command's heading (as a prompt read
// back from a file written here does) does not get a second one.
export function generateCommandFileContent(command: Pick<CommandFile, 'name' | 'prompt' | 'description' | 'argumentHint' | 'otherFrontMatter'>): string {
  const description = oneLine(command.description ?? '') || `${command.name} command`;
  const front = [FENCE, `${DESCRIPTION} ${description}`];
  const hint = oneLine(command.argumentHint ?? '');
  if (hint) front.push(`${ARGUMENT_HINT} ${hint}`);
  front.push(...(command.otherFrontMatter ?? []), FENCE);
  let prompt = command.prompt;
  const title = heading(command.name);
  if (prompt.startsWith(title)) prompt = prompt.slice(title.length).replace(/^\s*\n/, '').trimStart();
  return [...front, '', title, '', prompt].join('\n');
}
