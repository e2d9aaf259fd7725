// The "Commands" page of the settings dialog (Claude Code workers): the command files of
// ~/.claude/commands as a list, and a form to add or edit one.
import { useEffect, useState } from 'react';
import { Loader2, Pencil, Plus, Sparkles, Trash2 } from 'lucide-react';
import { useSettingsHeader } from '../dialog/SettingsDialog';
import type { CommandFile } from './command-file';
import { useCommandFilesStore } from './command-files-store';

const lastSegment = (path: string) => path.split(/[\\/]/).pop() ?? path;

export function CommandsPage() {
  const [editing, setEditing] = useState<CommandFile | null | undefined>(undefined);
  const load = useCommandFilesStore((s) => s.loadCommandFiles);
  useEffect(() => {
    void load();
  }, [load]);
  if (editing !== undefined) return <CommandForm edited={editing} onDone={() => setEditing(undefined)} />;
  return <CommandList onAdd={() => setEditing(null)} onEdit={(c) => setEditing(c)} />;
}

function CommandList({ onAdd, onEdit }: { onAdd: () => void; onEdit: (c: CommandFile) => void }) {
  useSettingsHeader({ title: 'Commands' });
  const { commandFiles, isLoading, error } = useCommandFilesStore();
  const [removing, setRemoving] = useState<CommandFile | null>(null);
  const remove = async (command: CommandFile) => {
    setRemoving(null);
    try {
      await useCommandFilesStore.getState().deleteCommand(command);
    } catch (e) {
      console.error('[Commands] Failed to delete the command file:', e);
    }
  };
  return (
    <div className="settings-commands" data-testid="commands-page">
      <div className="settings-row">
        <button type="button" className="button small" data-testid="add-command" onClick={onAdd}>
          <Plus size={12} /> Add New Command
        </button>
      </div>
      {isLoading && commandFiles.length === 0 && <div className="settings-note">Loading commands…</div>}
      {error && (
        <div className="settings-warning">
          {error}
          <br />
          Failed to load command files
        </div>
      )}
      {!isLoading && !error && commandFiles.length === 0 && (
        <div className="settings-note">
          No command files found
          <br />
          Add command files to ~/.claude/commands/
        </div>
      )}
      {commandFiles.map((c) => (
        <div key={c.filePath} className="settings-list-item command-item" data-testid="command-item" data-name={c.name}>
          <div className="command-body">
            <div className="command-title">
              <span className="name">{c.name}</span>
              {c.argumentHint && <span className="chip">{c.argumentHint}</span>}
            </div>
            <div className="command-description">{c.description ?? c.prompt}</div>
            <div className="settings-note">{lastSegment(c.filePath)}</div>
          </div>
          <button type="button" className="icon-button" aria-label={`Edit ${c.name}`} onClick={() => onEdit(c)}>
            <Pencil size={13} />
          </button>
          <button type="button" className="icon-button" aria-label={`Delete ${c.name}`} onClick={() => setRemoving(c)}>
            <Trash2 size={13} />
          </button>
        </div>
      ))}
      {removing && (
        <div className="settings-card" role="alertdialog" data-testid="remove-command">
          <strong>Remove command file?</strong>
          <div className="settings-note">The Markdown file will be deleted and the command will disappear from the catalog.</div>
          <div className="settings-row">
            <button type="button" className="button small" onClick={() => setRemoving(null)}>
              Cancel
            </button>
            <button type="button" className="button small destructive" onClick={() => void remove(removing)}>
              Delete
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function CommandForm({ edited, onDone }: { edited: CommandFile | null; onDone: () => void }) {
  useSettingsHeader({ title: edited ? 'Edit Command' : 'Add New Command', onBack: onDone });
  const commandFiles = useCommandFilesStore((s) => s.commandFiles);
  const [name, setName] = useState(edited ? edited.name.replace(/^\//, '') : '');
  const [description, setDescription] = useState(edited?.description ?? '');
  const [prompt, setPrompt] = useState(edited?.prompt ?? '');
  const [touched, setTouched] = useState<{ name?: boolean; prompt?: boolean }>({});
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const templates = commandFiles.filter((c) => c.filePath.includes('commit.md'));
  const nameError = touched.name && !name.trim() ? 'Name is required' : null;
  const promptError = touched.prompt && !prompt.trim() ? 'Prompt is required' : null;
  const save = async () => {
    setTouched({ name: true, prompt: true });
    if (!name.trim() || !prompt.trim()) return;
    setSaving(true);
    setFailure(null);
    try {
      await useCommandFilesStore.getState().saveCommand({ name, prompt, description }, edited ?? undefined);
      onDone();
    } catch (e) {
      console.error('[Commands] Failed to save the command file:', e);
      setFailure(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <form
      className="settings-command-form"
      data-testid="command-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      {templates.length > 0 && (
        <div className="settings-row">
          {templates.map((t) => (
            <button
              type="button"
              key={t.filePath}
              className="chip"
              onClick={() => {
                setName(t.name.replace(/^\//, ''));
                setDescription(t.description ?? '');
                setPrompt(t.prompt);
              }}
            >
              {!t.prompt && <Sparkles size={11} />} {t.name}
            </button>
          ))}
        </div>
      )}
      <label className="settings-field">
        Name
        <input
          className="settings-input"
          data-testid="command-name"
          placeholder="Enter command name (e.g., optimize)"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => setTouched((t) => ({ ...t, name: true }))}
        />
        {nameError && <span className="settings-warning">{nameError}</span>}
      </label>
      <label className="settings-field">
        Description (Optional)
        <input
          className="settings-input"
          data-testid="command-description"
          placeholder="Brief description of the command..."
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <label className="settings-field">
        Prompt
        <textarea
          className="settings-input"
          data-testid="command-prompt"
          rows={6}
          placeholder="Enter command prompt (e.g., You are a code optimizer...)"
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          onBlur={() => setTouched((t) => ({ ...t, prompt: true }))}
        />
        {promptError && <span className="settings-warning">{promptError}</span>}
      </label>
      {failure && <div className="settings-warning">{failure}</div>}
      <div className="settings-row">
        <button type="button" className="button small" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" className="button small primary" data-testid="command-save" disabled={saving || !name.trim() || !prompt.trim()}>
          {saving && <Loader2 size={12} className="spin" />} Save
        </button>
      </div>
    </form>
  );
}
