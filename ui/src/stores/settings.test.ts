import { beforeEach, describe, expect, it, vi } from 'vitest';
import { normaliseSettings, useSettings } from './settings';

describe('settings normalisation on load', () => {
  it.each([
    ['7', 7],
    [0, 1],
    [11.6, 10],
    ['abc', 4],
    [null, 4],
    ['', 4],
    [2.5, 3],
  ])('tunnelLegs %j loads as %d', (stored, expected) => {
    expect(normaliseSettings({ tunnelLegs: stored }).tunnelLegs).toBe(expected);
  });

  it.each([
    [12.5, 10],
    [22.5, 15],
    [7.5, 5],
    [45, 30],
    [90, 60],
    [1000, 120],
    [0, 0],
    ['0', 0],
    [-5, 0],
    [1, 5],
    [2.5, 5],
    ['x', 0],
    [Infinity, 0],
    [undefined, 0],
  ])('tcpFlowIdleTimeoutSecs %j loads as %d', (stored, expected) => {
    expect(normaliseSettings({ tcpFlowIdleTimeoutSecs: stored }).tcpFlowIdleTimeoutSecs).toBe(expected);
  });

  it('replaces unknown profile and source names and keeps strong privacy off on the direct route', () => {
    const s = normaliseSettings({
      clientProfile: 'safari',
      backendSourceMode: 'primary-only',
      meshRoutePreference: 'direct',
      strongPrivacy: true,
      cipherPreference: 'rot13',
    });
    expect(s.clientProfile).toBe('default');
    expect(s.backendSourceMode).toBe('automatic');
    expect(s.strongPrivacy).toBe(false);
    // The cipher is not checked on load.
    expect(s.cipherPreference).toBe('rot13');
    expect(normaliseSettings({ meshRoutePreference: 'two-hop', strongPrivacy: true }).strongPrivacy).toBe(true);
  });
});

describe('settings store', () => {
  beforeEach(() => {
    localStorage.clear();
  });

  it('writes each change at once as {state, version: 0}', () => {
    useSettings.getState().setTunnelLegs('11');
    const stored = JSON.parse(localStorage.getItem('quillvane-settings')!);
    expect(stored.version).toBe(0);
    expect(stored.state.tunnelLegs).toBe(10);
    expect(stored.state).not.toHaveProperty('setTunnelLegs');
  });

  it('turns strong privacy off on "direct" and leaves it off on a later route change', () => {
    const s = useSettings.getState();
    s.setMeshRoutePreference('server');
    s.setStrongPrivacy(true);
    expect(useSettings.getState().strongPrivacy).toBe(true);
    s.setMeshRoutePreference('direct');
    expect(useSettings.getState().strongPrivacy).toBe(false);
    s.setStrongPrivacy(true);
    expect(useSettings.getState().strongPrivacy).toBe(false);
    s.setMeshRoutePreference('two-hop');
    expect(useSettings.getState().strongPrivacy).toBe(false);
  });

  it('ignores a stored record of another version', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.setItem('quillvane-settings', JSON.stringify({ state: { tunnelLegs: 9, killSwitch: true }, version: 3 }));
    await useSettings.persist.rehydrate();
    expect(useSettings.getState().tunnelLegs).toBe(4);
    expect(useSettings.getState().killSwitch).toBe(false);
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });

  it('normalises a stored record of version 0', async () => {
    localStorage.setItem('quillvane-settings', JSON.stringify({ state: { tunnelLegs: '7', clientProfile: 'safari' }, version: 0 }));
    await useSettings.persist.rehydrate();
    expect(useSettings.getState().tunnelLegs).toBe(7);
    expect(useSettings.getState().clientProfile).toBe('default');
  });
});
