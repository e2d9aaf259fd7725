// The profile card's avatar: the user's picture, else the program's own picture, else a person
// icon, each image that fails to load giving way to the next.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useQuarnAuthStore } from '../auth-store';
import { ProfilePanel } from '../ProfilePanel';

afterEach(cleanup);

const signIn = (avatar_url: string) =>
  useQuarnAuthStore.setState({ user: { id: 'u1', username: 'ada', email: 'ada@example.invalid', avatar_url, provider: 'korb-auth' }, isLoading: false });

describe('the profile avatar', () => {
  it.each([
    { name: 'a picture that loads', url: 'https://example.invalid/a.png', failures: 0, shows: 'https://example.invalid/a.png' },
    { name: 'no picture', url: '', failures: 0, shows: '/user-avatar.png' },
    { name: 'a picture that fails', url: 'https://example.invalid/a.png', failures: 1, shows: '/user-avatar.png' },
    { name: 'a picture that fails, and the fallback too', url: 'https://example.invalid/a.png', failures: 2, shows: 'icon' },
    { name: 'no picture, and the fallback fails', url: '', failures: 1, shows: 'icon' },
  ])('$name shows $shows', ({ url, failures, shows }) => {
    signIn(url);
    render(<ProfilePanel onClose={() => {}} />);
    for (let i = 0; i < failures; i++) fireEvent.error(screen.getByTestId('profile-avatar'));
    if (shows === 'icon') {
      expect(screen.queryByTestId('profile-avatar')).toBeNull();
      expect(screen.getByTestId('profile-avatar-icon')).toBeTruthy();
    } else expect(screen.getByTestId('profile-avatar').getAttribute('src')).toBe(shows);
  });
});
