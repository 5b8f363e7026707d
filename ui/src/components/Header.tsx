import { Menu, Moon, Sun, X } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { corporate, useOrg } from '../stores/org';
import { useTheme } from './Theme';

function OrgTitle({ name, logoUrl }: { name: string; logoUrl: string | null }) {
  const [broken, setBroken] = useState(false);
  let safeLogo: string | null = null;
  try {
    if (logoUrl && new URL(logoUrl).protocol === 'https:') safeLogo = logoUrl;
  } catch {
    safeLogo = null;
  }
  return (
    <span className="header-title" data-testid="header-title">
      {safeLogo && !broken && <img src={safeLogo} alt="" onError={() => setBroken(true)} />}
      <span>{name}</span>
    </span>
  );
}

export function Header({ menuOpen, onMenu }: { menuOpen: boolean; onMenu(): void }) {
  const { t } = useTranslation();
  const { theme, forced, toggle } = useTheme();
  const org = useOrg((s) => corporate(s));
  return (
    <header className="header">
      <button type="button" className="icon-btn" aria-label={t('menu_toggle')} aria-expanded={menuOpen} onClick={onMenu}>
        {menuOpen ? <X size={20} /> : <Menu size={20} />}
      </button>
      {org ? (
        <OrgTitle name={org.branding.productName || org.orgName} logoUrl={org.branding.logoUrl} />
      ) : (
        <span className="header-title" data-testid="header-title">
          <span>
            Quillvane <span className="accent">VPN</span>
          </span>
        </span>
      )}
      {forced ? (
        <span className="icon-btn placeholder" aria-hidden="true" />
      ) : (
        <button type="button" className="icon-btn" aria-label={t('theme_toggle')} data-testid="theme-toggle" onClick={toggle}>
          {theme === 'dark' ? <Sun size={18} /> : <Moon size={18} />}
        </button>
      )}
    </header>
  );
}
