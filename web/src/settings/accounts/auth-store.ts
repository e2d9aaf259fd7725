// The signed-in user: kept in the store file "quarn-auth-store.dat" (key "user") and, for the
// page, in the account store `useQuarnAuthStore` (memory only). Tokens are never kept here.
import { create } from 'zustand';
import { keyValueFile, type KeyValueFile } from '../../shell/native/kv-store';

export interface AuthUser {
  id: string;
  username: string;
  email: string;
  avatar_url: string;
  provider: 'korb-auth' | 'tessor-auth';
}

export interface AuthToken {
  access_token: string;
  refresh_token?: string;
  expires_at?: number;
}

const STORE_FILE = 'quarn-auth-store.dat';

class AuthStoreService {
  private file: KeyValueFile | null = null;
  private user: AuthUser | null = null;

  initStore(): void {
    if (!this.file) this.file = keyValueFile(STORE_FILE);
  }

  async saveUserToStore(user: AuthUser): Promise<void> {
    this.user = user;
    try {
      this.initStore();
      await this.file!.set('user', user);
    } catch (error) {
      console.warn('[AuthStore] Failed to save the user:', error);
    }
  }

  async getUserFromStore(): Promise<AuthUser | null> {
    try {
      this.initStore();
      const user = await this.file!.get<AuthUser>('user');
      this.user = user && typeof user === 'object' && typeof user.id === 'string' ? user : null;
      return this.user;
    } catch (error) {
      console.warn('[AuthStore] Failed to read the user:', error);
      return null;
    }
  }

  async clearUserFromStore(): Promise<void> {
    this.user = null;
    try {
      this.initStore();
      await this.file!.delete('user');
    } catch (error) {
      console.warn('[AuthStore] Failed to clear the user:', error);
    }
  }

  getUser(): AuthUser | null {
    return this.user;
  }

  resetForTests(): void {
    this.file = null;
    this.user = null;
  }
}

export const authStoreService = new AuthStoreService();

interface QuarnAuthState {
  user: AuthUser | null;
  token: AuthToken | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  set(partial: Partial<Omit<QuarnAuthState, 'set' | 'reset'>>): void;
  reset(): void;
}

export const useQuarnAuthStore = create<QuarnAuthState>((set) => ({
  user: null,
  token: null,
  isAuthenticated: false,
  isLoading: true,
  error: null,
  set: (partial) => set(partial),
  reset: () => set({ user: null, token: null, isAuthenticated: false, isLoading: false, error: null }),
}));
