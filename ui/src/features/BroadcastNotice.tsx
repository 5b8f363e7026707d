import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { X } from 'lucide-react';
import { authorised } from '../api/auth';
import { keys, storage } from '../lib/storage';
import { useAuth } from '../stores/auth';

export const broadcastIntervalMs = 300_000;

export interface BroadcastEntry {
  id: string;
  message: string;
  kind: 'maintenance' | 'promo' | 'other';
  createdAt: string;
}

export async function fetchBroadcasts(): Promise<BroadcastEntry[]> {
  const res = await authorised('/broadcasts/active');
  if (!res.ok) throw new Error(`GET /broadcasts/active failed: ${res.status}`);
  const body = await res.json().catch(() => null);
  const list: unknown[] = Array.isArray(body?.broadcasts) ? body.broadcasts : [];
  return list
    .filter((b): b is Record<string, unknown> => !!b && typeof b === 'object')
    .map((b) => ({
      id: String(b.id ?? ''),
      message: String(b.message ?? ''),
      kind: b.kind === 'maintenance' || b.kind === 'promo' ? b.kind : 'other',
      createdAt: String(b.created_at ?? ''),
    }));
}

export function unseenOldestFirst(list: BroadcastEntry[]): BroadcastEntry[] {
  return list
    .filter((b) => storage.get(keys.broadcastSeenPrefix + b.id) === null)
    .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
}

export function BroadcastNotice() {
  const { t } = useTranslation();
  const loggedIn = useAuth((s) => s.isLoggedIn);
  const [queue, setQueue] = useState<BroadcastEntry[]>([]);

  useEffect(() => {
    if (!loggedIn) {
      setQueue([]);
      return;
    }
    let alive = true;
    const load = () =>
      fetchBroadcasts()
        .then((list) => alive && setQueue(unseenOldestFirst(list)))
        .catch(() => undefined);
    void load();
    const timer = setInterval(load, broadcastIntervalMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [loggedIn]);

  const dismiss = useCallback(() => {
    setQueue((q) => {
      if (q.length === 0) return q;
      storage.set(keys.broadcastSeenPrefix + q[0].id, '1');
      return q.slice(1);
    });
  }, []);

  const current = queue[0];
  if (!current) return null;
  const title =
    current.kind === 'maintenance'
      ? t('broadcast_notice_title_maintenance')
      : current.kind === 'promo'
        ? t('broadcast_notice_title_promo')
        : t('broadcast_notice_title_other');
  return (
    <div className="modal-back" data-testid="broadcast">
      <div className="modal" role="dialog" aria-modal="true" aria-label={title}>
        <button type="button" className="icon-btn close" aria-label={t('dialog_close')} onClick={dismiss}>
          <X size={16} />
        </button>
        <h2>{title}</h2>
        <p className="pre-line">{current.message}</p>
        <button type="button" className="btn block" onClick={dismiss}>
          {t('broadcast_notice_dismiss_button')}
        </button>
      </div>
    </div>
  );
}
