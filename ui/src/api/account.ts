import { config } from '../config';
import { shell } from '../bridge';
import { keys, storage } from '../lib/storage';
import { useAuth } from '../stores/auth';
import { bootstrapRequest, getAccessToken } from './auth';
import { SessionLostDuringBootstrapError } from './errors';

export async function openAccountPage(): Promise<void> {
  const hadCredentials = storage.get(keys.refresh) !== null || storage.get(keys.seed) !== null;
  const seedBefore = storage.get(keys.seed);
  try {
    await getAccessToken();
    if (hadCredentials && storage.get(keys.seed) !== seedBefore) throw new SessionLostDuringBootstrapError();
    const token = await bootstrapRequest();
    await shell.openUrl(`${config.accountWebBase}/profile#token=${encodeURIComponent(token)}`);
  } catch (e) {
    if (e instanceof SessionLostDuringBootstrapError) useAuth.getState().logout();
  }
}
