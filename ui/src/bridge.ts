// The page's own binding to the shell: commands go through the script-message
// handler "quil" and are answered with the JSON result or the error text;
// events and channel messages arrive through functions defined here.

type EventHandler = (payload: unknown) => void;
type ChannelHandler = (message: unknown) => void;

interface QuilHandler {
  postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quil?: QuilHandler } };
    __quilEvent?: (name: string, payload: unknown) => void;
    __quilChannel?: (id: number, message: unknown) => void;
  }
}

const listeners = new Map<string, Set<EventHandler>>();
const channels = new Map<number, ChannelHandler>();
let nextChannelId = 1;

function installReceivers(): void {
  if (typeof window === 'undefined') return;
  window.__quilEvent = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (e) {
        console.error('event handler failed:', name, e);
      }
    }
  };
  window.__quilChannel = (id, message) => {
    channels.get(id)?.(message);
  };
}
installReceivers();

export class BridgeUnavailableError extends Error {
  constructor() {
    super('native bridge unavailable');
    this.name = 'BridgeUnavailableError';
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.quil;
  if (!handler) throw new BridgeUnavailableError();
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (e) {
    // The shell rejects with the error text; keep it as the message.
    throw e instanceof Error ? e : new Error(String(e));
  }
}

export const plugin = (name: string, cmd: string) => `plugin:${name}|${cmd}`;

export function listen(name: string, handler: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}

export function openChannel(handler: ChannelHandler): { id: number; close: () => void } {
  const id = nextChannelId++;
  channels.set(id, handler);
  return { id, close: () => channels.delete(id) };
}

// Shell services the page uses.
export const shell = {
  appVersion: () => invoke<string>(plugin('app', 'version')),
  openUrl: (url: string) => invoke<null>(plugin('opener', 'open_url'), { url }),
  restart: () => invoke<null>(plugin('process', 'restart')),
  deepLinksAtStart: () => invoke<string[] | null>(plugin('deep-link', 'get_current')),
  onDeepLink: (h: (urls: string[]) => void) =>
    listen('deep-link://new-url', (p) => {
      if (Array.isArray(p)) h(p.filter((u): u is string => typeof u === 'string'));
    }),
};
