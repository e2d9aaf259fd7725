// The chat panel's controller and the worker's workspace, for views deep in the list.
import { createContext, useContext } from 'react';
import type { ChatController } from '../session/chat-controller';

export const ChatControllerContext = createContext<ChatController | null>(null);

export function useChatController(): ChatController | null {
  return useContext(ChatControllerContext);
}

// The panel's session id: a context of its own, so that the messages of a long list follow the
// session without each of them listening to every change of the panel.
export const ChatSessionIdContext = createContext('');

export function useChatSessionId(): string {
  return useContext(ChatSessionIdContext);
}

// Below this width of the conversation side the prompt forms leave out their mode and model
// selectors.
const NARROW_CHAT_PX = 360;
export const isNarrowChat = (width: number) => width > 0 && width < NARROW_CHAT_PX;
