import { Check, Copy, Eye, EyeOff } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

export const mask = (seed: string) => '•'.repeat([...seed].length);

export function SeedView({ seed }: { seed: string }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <div className="stack">
      <div className="seed-box" data-testid="seed-value">
        {shown ? seed : mask(seed)}
      </div>
      <div className="row">
        <button type="button" className="btn ghost" onClick={() => setShown((s) => !s)}>
          {shown ? <EyeOff size={14} /> : <Eye size={14} />} {shown ? t('login_seed_hide') : t('login_seed_show')}
        </button>
        <button
          type="button"
          className="btn ghost"
          aria-label={t('login_seed_copy')}
          onClick={() =>
            navigator.clipboard
              ?.writeText(seed)
              .then(() => setCopied(true))
              .catch(() => undefined)
          }
        >
          {copied ? <Check size={14} /> : <Copy size={14} />} {t('login_seed_copy')}
        </button>
      </div>
    </div>
  );
}
