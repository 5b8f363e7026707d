import { useTranslation } from 'react-i18next';
import { NavLink } from 'react-router-dom';
import { useAuth } from '../stores/auth';

export function SideMenu({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const loggedIn = useAuth((s) => s.isLoggedIn);
  return (
    <>
      <div className="backdrop" data-testid="menu-backdrop" onClick={onClose} />
      <nav className="side-menu" aria-label={t('menu_toggle')}>
        <NavLink to="/" end onClick={onClose}>
          {t('home_label')}
        </NavLink>
        {loggedIn && (
          <NavLink to="/profile" onClick={onClose}>
            {t('profile_page_title')}
          </NavLink>
        )}
        <NavLink to="/settings" onClick={onClose}>
          {t('settings')}
        </NavLink>
        <NavLink to="/about" onClick={onClose}>
          {t('about_title')}
        </NavLink>
      </nav>
    </>
  );
}
