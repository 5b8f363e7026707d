import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { shell } from '../bridge';

export function AboutScreen() {
  const { t } = useTranslation();
  const [version, setVersion] = useState('1.0.0');
  useEffect(() => {
    shell
      .appVersion()
      .then((v) => typeof v === 'string' && v && setVersion(v))
      .catch(() => undefined);
  }, []);
  return (
    <>
      <section className="card stack">
        <h1 style={{ margin: 0 }}>{t('about_title')}</h1>
        <p>{t('about_desc')}</p>
      </section>
      <section className="card">
        <h3>{t('proto_title')}</h3>
        <p className="muted">{t('proto_desc')}</p>
      </section>
      <section className="card">
        <h3>{t('zk_title')}</h3>
        <p className="muted">{t('zk_desc')}</p>
      </section>
      <footer className="muted" style={{ textAlign: 'center' }} data-testid="about-footer">
        <div>{t('version_info', { version, year: new Date().getFullYear() })}</div>
        <div>{t('footer_text')}</div>
      </footer>
    </>
  );
}
