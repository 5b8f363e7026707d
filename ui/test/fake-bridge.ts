// The native side as the page sees it, injected before any page script. It
// answers from a script, records every command and lets tests emit events.
export interface BridgeScript {
  latencies?: Record<string, number | string>; // "ip:port" → ms, or an error text
  status?: 'idle' | 'connecting' | 'connected';
  statusDelayMs?: number;
  startError?: string;
  update?: { version: string } | null;
  updatable?: boolean;
  // stepped: each chunk waits for the test's step() instead of a fixed delay, so
  // every progress figure stays on screen until the test has seen it.
  progress?: { contentLength?: number; chunks: number[]; failFirst?: boolean; stepped?: boolean };
  deepLinks?: string[] | null;
  version?: string;
}

export function installFakeBridge(script: BridgeScript): void {
  type Call = { cmd: string; args: Record<string, unknown>; at: number };
  const calls: Call[] = [];
  let installAttempts = 0;
  const w = window as unknown as Record<string, unknown>;
  const emit = (name: string, payload: unknown) => {
    const f = w.__quilEvent as ((n: string, p: unknown) => void) | undefined;
    f?.(name, payload);
  };
  const channel = (id: number, message: unknown) => {
    const f = w.__quilChannel as ((i: number, m: unknown) => void) | undefined;
    f?.(id, message);
  };
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  let permits = 0;
  let wake: (() => void) | null = null;
  const stepGate = async () => {
    while (permits === 0) await new Promise<void>((r) => (wake = r));
    permits--;
  };
  const step = () => {
    permits++;
    wake?.();
    wake = null;
  };
  const handler = {
    async postMessage(msg: { cmd: string; args: Record<string, unknown> }) {
      calls.push({ cmd: msg.cmd, args: JSON.parse(JSON.stringify(msg.args ?? {})), at: Date.now() });
      switch (msg.cmd) {
        case 'plugin:vpn|start_vpn':
          if (script.startError) throw script.startError;
          setTimeout(() => emit('status-change', { status: 'connecting' }), 0);
          return null;
        case 'plugin:vpn|stop_vpn':
          setTimeout(() => emit('status-change', { status: 'idle' }), 0);
          return null;
        case 'plugin:vpn|check_actual_vpn_status':
          await sleep(script.statusDelayMs ?? 0);
          return { status: script.status ?? 'idle' };
        case 'measure_node_latency': {
          const key = `${msg.args.ip}:${msg.args.port}`;
          const v = script.latencies?.[key];
          await sleep(200);
          if (typeof v === 'number') return v;
          throw v ?? 'connection timed out';
        }
        case 'plugin:updater|check':
          return script.update ?? null;
        case 'is_updatable_linux_bundle':
          return script.updatable ?? true;
        case 'plugin:updater|download_and_install': {
          installAttempts++;
          const id = msg.args.onEvent as number;
          const p = script.progress ?? { chunks: [] };
          channel(id, { event: 'Started', data: { contentLength: p.contentLength } });
          for (const c of p.chunks) {
            if (p.stepped) await stepGate();
            else await sleep(150);
            channel(id, { event: 'Progress', data: { chunkLength: c } });
          }
          if (p.failFirst && installAttempts === 1) throw 'signature verification failed';
          channel(id, { event: 'Finished' });
          await sleep(150);
          return null;
        }
        case 'plugin:process|restart':
          return null;
        case 'plugin:deep-link|get_current':
          return script.deepLinks ?? null;
        case 'plugin:app|version':
          return script.version ?? '0.5.9';
        case 'plugin:opener|open_url':
          return null;
        default:
          throw `Command ${msg.cmd} not found`;
      }
    },
  };
  w.webkit = { messageHandlers: { quil: handler } };
  w.__fakeBridge = { calls, emit, step };
}
