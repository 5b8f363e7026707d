import { useTranslation } from 'react-i18next';

export function Splash({ fading }: { fading: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={`splash${fading ? ' fading' : ''}`} data-testid="splash" aria-hidden="true">
      <div className="splash-word">QUILLVANE</div>
      <div className="splash-divider">
        <span className="line" />
        <span className="diamond" />
        <span className="line" />
      </div>
      <div className="splash-tag1">{t('splash_tagline_1')}</div>
      <div className="splash-tag2">{t('splash_tagline_2')}</div>
    </div>
  );
}
