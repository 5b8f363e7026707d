import { create } from 'zustand';
import { fetchUsage } from '../api/auth';

export const usageRefreshMs = 60_000;

interface UsageState {
  usedBytes: number | null;
  limitBytes: number | null;
  hasTelegram: boolean | null;
  refreshing: boolean;
  refreshError: string | null;
  timer: ReturnType<typeof setInterval> | null;
  refresh(): Promise<void>;
  startPeriodic(): void;
  stopPeriodic(): void;
}

export const useUsage = create<UsageState>()((set, get) => ({
  usedBytes: null,
  limitBytes: null,
  hasTelegram: null,
  refreshing: false,
  refreshError: null,
  timer: null,
  async refresh() {
    set({ refreshing: true });
    try {
      const u = await fetchUsage();
      set({ usedBytes: u.used, limitBytes: u.limit, hasTelegram: u.hasTelegram, refreshing: false, refreshError: null });
    } catch (e) {
      set({ refreshing: false, refreshError: e instanceof Error ? e.message : String(e) });
    }
  },
  startPeriodic() {
    if (get().timer) return;
    void get().refresh();
    set({ timer: setInterval(() => void get().refresh(), usageRefreshMs) });
  },
  stopPeriodic() {
    const t = get().timer;
    if (t) clearInterval(t);
    set({ timer: null });
  },
}));
