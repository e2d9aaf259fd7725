import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, GeminiAgent } from '../../../shell/agents/agents';
import { useWorkerStore } from '../../../shell/stores/worker-store';
import { registerSettingsPage } from '../registry';
import { closeSettings, openSettings, useSettingsDialogStore } from '../settings-dialog-store';
import { SettingsDialogProvider, useSettingsDialog, useSettingsHeader } from '../SettingsDialog';

beforeEach(() => installFakeNative());
afterEach(() => {
  cleanup();
  act(() => closeSettings());
});

function ListAndForm() {
  const [form, setForm] = useState(false);
  useSettingsHeader(
    form ? { title: 'Add Thing', onBack: () => setForm(false) } : { title: 'Things', description: 'Take effect later.' },
  );
  return form ? <div>the form</div> : <button onClick={() => setForm(true)}>Add</button>;
}

const removers: (() => void)[] = [];
beforeAll(() => {
  removers.push(
    registerSettingsPage({ id: 'things', title: 'Things', order: 20, component: ListAndForm }),
    registerSettingsPage({ id: 'models', title: 'Models', order: 10, component: () => <div>models page</div> }),
    registerSettingsPage({
      id: 'claude-only',
      title: 'Claude Only',
      order: 30,
      component: () => <div>claude page</div>,
      shown: (w) => w?.agent.id === 'claude-code',
    }),
  );
});
afterAll(() => removers.forEach((r) => r()));

function setWorker(agent: typeof ClaudeCodeAgent) {
  useWorkerStore.setState({ workers: [{ id: 'w1', agent }], currentWorkerId: 'w1' });
}

const tabs = () => screen.getAllByRole('tab').map((t) => t.textContent);

describe('settings dialog', () => {
  it('lists pages by order, filtered for the worker, and opens at Models without a tab name', () => {
    setWorker(ClaudeCodeAgent);
    render(<SettingsDialogProvider />);
    expect(screen.queryByTestId('settings-dialog')).toBeNull();
    act(() => openSettings());
    expect(tabs()).toEqual(['Models', 'Things', 'Claude Only']);
    expect(screen.getByTestId('settings-title').textContent).toBe('Models');
    expect(screen.getByText('models page')).toBeTruthy();
    expect(screen.getByText(ClaudeCodeAgent.name)).toBeTruthy();
    act(() => setWorker(GeminiAgent));
    expect(tabs()).toEqual(['Models', 'Things']);
  });

  it('takes the page header, and the back arrow returns the page to its list', () => {
    setWorker(ClaudeCodeAgent);
    render(<SettingsDialogProvider />);
    act(() => openSettings('Things'));
    expect(screen.getByTestId('settings-title').textContent).toBe('Things');
    expect(screen.getByText('Take effect later.')).toBeTruthy();
    expect(screen.queryByLabelText('Back')).toBeNull();
    act(() => fireEvent.click(screen.getByText('Add')));
    expect(screen.getByTestId('settings-title').textContent).toBe('Add Thing');
    expect(screen.queryByText('Take effect later.')).toBeNull();
    act(() => fireEvent.click(screen.getByLabelText('Back')));
    expect(screen.getByTestId('settings-title').textContent).toBe('Things');
    act(() => fireEvent.click(screen.getByTestId('settings-tab-models')));
    expect(screen.getByTestId('settings-title').textContent).toBe('Models');
  });

  it('closes by its button and by Escape, counting each close', () => {
    setWorker(ClaudeCodeAgent);
    render(<SettingsDialogProvider />);
    const closed = useSettingsDialogStore.getState().closedCount;
    act(() => openSettings('Models'));
    act(() => fireEvent.click(screen.getByLabelText('Close')));
    expect(screen.queryByTestId('settings-dialog')).toBeNull();
    act(() => openSettings('Models'));
    act(() => fireEvent.keyDown(window, { key: 'Escape' }));
    expect(screen.queryByTestId('settings-dialog')).toBeNull();
    expect(useSettingsDialogStore.getState().closedCount).toBe(closed + 2);
  });

  it('refuses its hooks outside the provider', () => {
    function Outside() {
      useSettingsDialog();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Outside />)).toThrow('useSettingsDialog must be used within a SettingsDialogProvider');
  });
});
