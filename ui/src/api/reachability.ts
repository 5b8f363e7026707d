import { create } from 'zustand';
import type { BackendSourceMode } from '../stores/settings';

export type ReachabilityPhase =
  | 'idle'
  | 'trying-primary'
  | 'trying-mirror'
  | 'reachable-primary'
  | 'reachable-mirror'
  | 'failed'
  | 'offline';

export interface ReachabilityState {
  phase: ReachabilityPhase;
  mode: BackendSourceMode | null;
  source: 'primary' | 'mirror' | null;
  base: string | null;
  attempts: number;
  httpStatus: number | null;
  error: string | null;
  updatedAt: number;
  sequence: number;
}

const initial = (): Omit<ReachabilityState, 'sequence'> => ({
  phase: 'idle',
  mode: null,
  source: null,
  base: null,
  attempts: 0,
  httpStatus: null,
  error: null,
  updatedAt: Date.now(),
});

export const useReachability = create<ReachabilityState>()(() => ({ ...initial(), sequence: 0 }));

let counter = 0;

// A sequence may only change the state while it is the newest one.
export class ReachabilitySequence {
  readonly id: number;
  constructor(readonly mode: BackendSourceMode) {
    this.id = ++counter;
    useReachability.setState({
      ...initial(),
      mode,
      phase: mode === 'mirror-only' ? 'trying-mirror' : 'trying-primary',
      sequence: this.id,
    });
  }
  private update(patch: Partial<ReachabilityState>): void {
    if (useReachability.getState().sequence !== this.id) return;
    useReachability.setState({ ...patch, updatedAt: Date.now() });
  }
  attempt(source: 'primary' | 'mirror', base: string): void {
    const attempts = useReachability.getState().sequence === this.id ? useReachability.getState().attempts + 1 : 0;
    this.update({ phase: `trying-${source}`, source, base, attempts });
  }
  reachable(source: 'primary' | 'mirror', status: number): void {
    this.update({ phase: `reachable-${source}`, httpStatus: status, error: null });
  }
  failed(status: number): void {
    this.update({ phase: 'failed', httpStatus: status, error: `HTTP ${status}` });
  }
  offline(message: string): void {
    this.update({ phase: 'offline', error: message });
  }
}

export function resetReachability(): void {
  counter++;
  useReachability.setState({ ...initial(), sequence: counter });
}
