import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router-dom';
import { Header } from './components/Header';
import { SideMenu } from './components/SideMenu';
import { MatrixBackground } from './background/MatrixBackground';
import { Splash } from './components/Splash';
import { ErrorBoundary } from './components/ErrorBoundary';
import { ThemeProvider } from './components/Theme';
import { BroadcastNotice } from './features/BroadcastNotice';
import { registerDeepLinks } from './features/deeplinks';
import { OrgEnrollDialog } from './features/OrgEnrollDialog';
import { UpdateDialog } from './features/UpdateDialog';
import { isRtl } from './i18n';
import { AboutScreen } from './screens/About';
import { HomeScreen } from './screens/Home';
import { LoginScreen } from './screens/Login';
import { ProfileScreen } from './screens/Profile';
import { SettingsScreen } from './screens/Settings';
import { useAuth } from './stores/auth';
import { currentScope, useNodes } from './stores/nodes';
import { useOrg } from './stores/org';
import { useSettings } from './stores/settings';
import { registerSessionLostHandler, useTraffic, useVpnStatus } from './stores/vpn';

export const splashTimings = { fadeAt: 5_000, eyesHiddenAt: 6_000, removedAt: 6_500 };

function useSplash(): { present: boolean; fading: boolean; eyes: boolean } {
  const [reduceAtStart] = useState(() => useSettings.getState().reduceMotion);
  const [stage, setStage] = useState(reduceAtStart ? 3 : 0);
  useEffect(() => {
    if (reduceAtStart) return;
    const ts = [
      setTimeout(() => setStage(1), splashTimings.fadeAt),
      setTimeout(() => setStage(2), splashTimings.eyesHiddenAt),
      setTimeout(() => setStage(3), splashTimings.removedAt),
    ];
    return () => ts.forEach(clearTimeout);
  }, [reduceAtStart]);
  return { present: stage < 3, fading: stage >= 1, eyes: stage < 2 && !reduceAtStart };
}

function Frame() {
  const { i18n } = useTranslation();
  const loggedIn = useAuth((s) => s.isLoggedIn);
  const reduceMotion = useSettings((s) => s.reduceMotion);
  const status = useVpnStatus((s) => s.status);
  const splash = useSplash();
  const [menuOpen, setMenuOpen] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    const lng = i18n.language || 'en';
    document.documentElement.dir = isRtl(lng) ? 'rtl' : 'ltr';
    document.documentElement.lang = lng;
  }, [i18n.language]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    registerSessionLostHandler();
    void useVpnStatus.getState().init();
    useTraffic.getState().init();
    void useAuth
      .getState()
      .resumeTelegramLogin()
      .catch(() => undefined);
    void registerDeepLinks();
  }, []);

  useEffect(() => {
    if (!loggedIn) return;
    void useOrg.getState().init();
    void useNodes.getState().loadNodes(false);
  }, [loggedIn]);

  // A change of account mode or organisation reloads the list for its scope.
  useEffect(() => {
    let last = currentScope();
    return useOrg.subscribe(() => {
      const now = currentScope();
      if (now.scope === last.scope && now.orgId === last.orgId) return;
      last = now;
      if (useAuth.getState().isLoggedIn) void useNodes.getState().loadNodes(true);
    });
  }, []);

  return (
    <>
      <div className="window-bg" />
      {!reduceMotion && <MatrixBackground isVpnOn={status === 'connected'} showEyes={splash.eyes} />}
      {splash.present && <Splash fading={splash.fading} />}
      <div className={`content${splash.present ? ' hidden' : ''}`} data-testid="content">
        <Header menuOpen={menuOpen} onMenu={() => setMenuOpen((o) => !o)} />
        {menuOpen && <SideMenu onClose={() => setMenuOpen(false)} />}
        <UpdateDialog />
        <BroadcastNotice />
        <OrgEnrollDialog />
        <main className="screen">
          <Routes>
            <Route path="/" element={loggedIn ? <HomeScreen /> : <LoginScreen />} />
            <Route path="/settings" element={<SettingsScreen />} />
            <Route path="/about" element={<AboutScreen />} />
            <Route path="/profile" element={loggedIn ? <ProfileScreen /> : <Navigate to="/" replace />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </main>
      </div>
    </>
  );
}

export function App() {
  return (
    <ErrorBoundary>
      <ThemeProvider>
        <BrowserRouter>
          <Frame />
        </BrowserRouter>
      </ThemeProvider>
    </ErrorBoundary>
  );
}
