// The chat panel's controller and the worker's workspace, for views deep in the list.
import { createContext, useContext } from 'react';
import type { ChatController } from '../session/chat-controller';

export const ChatControllerContext = createContext<ChatController | null>(null);

export function useChatController(): ChatController | null {
  return useContext(ChatControllerContext);
}
