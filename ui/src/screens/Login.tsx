import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { SeedView } from '../components/SeedView';
import { shell } from '../bridge';
import { useAuth } from '../stores/auth';

function SeedReveal({ seed }: { seed: string }) {
  const { t } = useTranslation();
  const [saved, setSaved] = useState(false);
  return (
    <section className="card stack" data-testid="seed-reveal">
      <h2>{t('login_seed_reveal_title')}</h2>
      <p className="muted">{t('login_seed_reveal_hint')}</p>
      <SeedView seed={seed} />
      <p className="error-text">{t('login_seed_reveal_warning')}</p>
      <label className="row">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        <span>{t('login_seed_reveal_confirm')}</span>
      </label>
      <button type="button" className="btn block" disabled={!saved} onClick={() => useAuth.getState().confirmAnonymousSeedSaved()}>
        {t('login_seed_reveal_continue')}
      </button>
    </section>
  );
}

function TelegramTab() {
  const { t } = useTranslation();
  const { telegramCodeLoading, telegramCodeError, telegramLinks } = useAuth();
  const [manual, setManual] = useState(false);
  const [code, setCode] = useState('');
  const errorText =
    telegramCodeError === 'network_unavailable'
      ? t('login_network_unavailable')
      : telegramCodeError === 'not_verified'
        ? t('login_telegram_not_verified')
        : telegramCodeError
          ? t('login_telegram_error')
          : null;
  return (
    <div className="stack">
      <p className="muted">{t('login_telegram_desc')}</p>
      {telegramCodeLoading ? (
        <div className="row between">
          <span data-testid="telegram-waiting">{t('login_telegram_waiting')}</span>
          <button type="button" className="btn ghost" onClick={() => useAuth.getState().cancelTelegramLogin()}>
            {t('login_telegram_cancel')}
          </button>
        </div>
      ) : (
        <button type="button" className="btn block" onClick={() => void useAuth.getState().loginTelegramDeeplink()}>
          {t('login_telegram_signin')}
        </button>
      )}
      {errorText && (
        <p className="error-text" data-testid="telegram-error">
          {errorText}
        </p>
      )}
      {telegramLinks && (
        <div className="stack">
          <span className="muted">{t('login_telegram_manual_links_hint')}</span>
          <div className="row">
            <button type="button" className="btn secondary" onClick={() => shell.openUrl(telegramLinks.app).catch(() => undefined)}>
              {t('login_telegram_open_app')}
            </button>
            <button type="button" className="btn secondary" onClick={() => shell.openUrl(telegramLinks.web).catch(() => undefined)}>
              {t('login_telegram_open_web')}
            </button>
          </div>
        </div>
      )}
      <button type="button" className="btn ghost" onClick={() => setManual((m) => !m)}>
        {t('login_telegram_manual_toggle')}
      </button>
      {manual && (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            void useAuth.getState().loginTelegramCode(code);
          }}
        >
          <label className="field">
            {t('login_telegram_code_label')}
            <input type="text" value={code} placeholder={t('login_telegram_code_placeholder')} onChange={(e) => setCode(e.target.value)} />
          </label>
          <button type="submit" className="btn secondary">
            {t('login_telegram_submit')}
          </button>
        </form>
      )}
    </div>
  );
}

function SeedTab() {
  const { t } = useTranslation();
  const { seedLoading, seedError, refusedSeed } = useAuth();
  const [text, setText] = useState(refusedSeed ?? '');
  return (
    <form
      className="stack"
      onSubmit={(e) => {
        e.preventDefault();
        void useAuth.getState().loginSeed(text);
      }}
    >
      <label className="field">
        {t('login_seed_input_label')}
        <input type="password" autoComplete="off" value={text} placeholder={t('login_seed_input_placeholder')} onChange={(e) => setText(e.target.value)} />
      </label>
      <button type="submit" className="btn block secondary" disabled={seedLoading}>
        {t('login_seed_submit')}
      </button>
      {seedError === 'invalid_seed' && <p className="error-text">{t('login_seed_invalid')}</p>}
    </form>
  );
}

export function LoginScreen() {
  const { t } = useTranslation();
  const { seed, isLoggedIn, seedLoading, seedError, refusedSeed } = useAuth();
  const telegramRunning = useAuth((s) => s.telegramCodeLoading);
  const [tab, setTab] = useState<'seed' | 'telegram'>(telegramRunning ? 'telegram' : 'seed');
  // A login resumed at start or by a link shows its waiting state.
  useEffect(() => {
    if (telegramRunning) setTab('telegram');
  }, [telegramRunning]);
  if (seed && !isLoggedIn) return <SeedReveal seed={seed} />;
  return (
    <section className="card stack" data-testid="login-screen">
      <h1 style={{ margin: 0, textAlign: 'center' }}>{t('login_screen_title')}</h1>
      <p className="muted" style={{ textAlign: 'center' }}>
        {t('login_screen_subtitle')}
      </p>
      {refusedSeed && (
        <div className="stack" data-testid="seed-refused">
          <p className="error-text">{t('login_seed_refused')}</p>
          <SeedView seed={refusedSeed} />
        </div>
      )}
      <button type="button" className="btn block" disabled={seedLoading} onClick={() => void useAuth.getState().continueAnonymously()}>
        {t('login_screen_continue_anon')}
      </button>
      {seedError === 'anon_failed' && <p className="error-text">{t('login_anon_error')}</p>}
      {seedError === 'network_unavailable' && (
        <p className="error-text" data-testid="network-unavailable">
          {t('login_network_unavailable')}
        </p>
      )}
      <div className="divider">{t('login_screen_or')}</div>
      <div className="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'seed'} onClick={() => setTab('seed')}>
          {t('login_tab_seed')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'telegram'} onClick={() => setTab('telegram')}>
          {t('login_tab_telegram')}
        </button>
      </div>
      {tab === 'seed' ? <SeedTab /> : <TelegramTab />}
    </section>
  );
}
