import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTraffic, useVpnStatus } from './vpn';

// A bridge whose status query answers only when the test says so.
function slowBridge(answer: unknown) {
  let release: () => void = () => undefined;
  const gate = new Promise<void>((r) => (release = r));
  window.webkit = {
    messageHandlers: {
      quil: {
        postMessage: vi.fn(async ({ cmd }: { cmd: string }) => {
          if (cmd !== 'plugin:vpn|check_actual_vpn_status') throw 'Command not found';
          await gate;
          if (answer instanceof Error) throw answer.message;
          return answer;
        }),
      },
    },
  };
  return release;
}

describe('tunnel status store', () => {
  afterEach(() => {
    useVpnStatus.getState().unlisten?.();
    useVpnStatus.setState({ status: 'idle', unlisten: null });
    delete window.webkit;
  });

  it('an event that arrives before the status answer wins', async () => {
    const release = slowBridge({ status: 'connected' });
    const init = useVpnStatus.getState().init();
    window.__quilEvent!('status-change', { status: 'connecting' });
    release();
    await init;
    expect(useVpnStatus.getState().status).toBe('connecting');
  });

  it('applies the answer when no event came, a failing query counts as idle, and init runs once', async () => {
    let release = slowBridge({ status: 'connected' });
    release();
    await useVpnStatus.getState().init();
    expect(useVpnStatus.getState().status).toBe('connected');
    const calls = vi.mocked(window.webkit!.messageHandlers!.quil!.postMessage).mock.calls.length;
    await useVpnStatus.getState().init();
    expect(vi.mocked(window.webkit!.messageHandlers!.quil!.postMessage).mock.calls.length).toBe(calls);

    useVpnStatus.getState().unlisten?.();
    useVpnStatus.setState({ status: 'connected', unlisten: null });
    release = slowBridge(new Error('boom'));
    release();
    await useVpnStatus.getState().init();
    expect(useVpnStatus.getState().status).toBe('idle');
  });

  it('traffic events set the counters; packet counts are ignored', () => {
    useTraffic.getState().init();
    window.__quilEvent!('traffic-stats', { rxBytes: 1048576, txBytes: 65536, rxPackets: 800, txPackets: 512 });
    expect([useTraffic.getState().rx, useTraffic.getState().tx]).toEqual([1048576, 65536]);
  });
});
