import { useEffect } from 'react';
import { AccountPopover } from '../components/AccountPopover';
import { ModeSwitch } from '../components/ModeSwitch';
import { NodeSelector } from '../components/NodeSelector';
import { TrafficCard } from '../components/TrafficCard';
import { VpnControl } from '../components/VpnControl';
import { useUsage } from '../stores/usage';

export function HomeScreen() {
  useEffect(() => {
    void useUsage.getState().refresh();
  }, []);
  return (
    <>
      <AccountPopover />
      <ModeSwitch />
      <VpnControl />
      <NodeSelector />
      <TrafficCard />
    </>
  );
}
