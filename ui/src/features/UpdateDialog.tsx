import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { X } from 'lucide-react';
import { config } from '../config';
import { invoke, openChannel, plugin, shell } from '../bridge';

interface UpdateInfo {
  version: string;
}

type Phase = 'offer' | 'downloading' | 'failed';

export function downloadPageUrl(language: string | undefined): string {
  const known = ['en', 'ru', 'zh-CN', 'fa', 'ar', 'tr', 'uk', 'be', 'vi', 'uz', 'th'];
  const lng = language && known.includes(language) ? language : 'en';
  return `${config.siteUrl}/${lng}/download`;
}

export function progressPercent(downloaded: number, total: number | null): number {
  if (!total || total <= 0) return 0;
  return Math.round((downloaded / total) * 100);
}

export function UpdateDialog() {
  const { t, i18n } = useTranslation();
  const [offer, setOffer] = useState<{ update: UpdateInfo; installable: boolean } | null>(null);
  const [closed, setClosed] = useState(false);
  const [phase, setPhase] = useState<Phase>('offer');
  const [progress, setProgress] = useState(0);
  const running = useRef(false);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    (async () => {
      let update: UpdateInfo | null = null;
      try {
        const r = await invoke<UpdateInfo | null>(plugin('updater', 'check'));
        if (r && typeof r.version === 'string') update = r;
      } catch {
        return;
      }
      if (!update) return;
      let installable = true;
      try {
        installable = (await invoke<boolean>('is_updatable_linux_bundle')) !== false;
      } catch {
        installable = true;
      }
      setOffer({ update, installable });
    })();
  }, []);

  if (!offer || closed) return null;

  const install = async () => {
    if (running.current) return;
    running.current = true;
    setPhase('downloading');
    setProgress(0);
    let total: number | null = null;
    let done = 0;
    const ch = openChannel((m) => {
      const msg = (m ?? {}) as { event?: string; data?: { contentLength?: unknown; chunkLength?: unknown } };
      if (msg.event === 'Started') {
        const len = Number(msg.data?.contentLength);
        total = Number.isFinite(len) && len > 0 ? len : null;
      } else if (msg.event === 'Progress') {
        done += Number(msg.data?.chunkLength) || 0;
        setProgress(progressPercent(done, total));
      }
    });
    try {
      await invoke(plugin('updater', 'download_and_install'), { onEvent: ch.id });
      await shell.restart();
    } catch (e) {
      console.error('[UpdateChecker]', e);
      setPhase('failed');
      running.current = false;
    } finally {
      ch.close();
    }
  };

  const version = offer.update.version;
  return (
    <div className="modal-back" data-testid="update-dialog">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="update-title">
        {phase !== 'downloading' && (
          <button type="button" className="icon-btn close" aria-label={t('dialog_close')} onClick={() => setClosed(true)}>
            <X size={16} />
          </button>
        )}
        <h2 id="update-title">{t('update_available_title')}</h2>
        <p>{offer.installable ? t('update_available_desc', { version }) : t('update_available_desc_manual', { version })}</p>
        {offer.installable ? (
          <button type="button" className="btn block" onClick={install} disabled={phase === 'downloading'}>
            {phase === 'downloading'
              ? t('update_downloading', { progress })
              : phase === 'failed'
                ? t('update_retry')
                : t('update_install_now')}
          </button>
        ) : (
          <button
            type="button"
            className="btn block"
            onClick={() => shell.openUrl(downloadPageUrl(i18n.language)).catch(() => undefined)}
          >
            {t('update_open_download_page')}
          </button>
        )}
      </div>
    </div>
  );
}
