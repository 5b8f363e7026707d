import { execFileSync } from 'node:child_process';
import path from 'node:path';
import type { TestProject } from 'vitest/node';
import { MockApi } from '../mock-api/server';

declare module 'vitest' {
  export interface ProvidedContext {
    distDir: string;
    api: { primary: string; m1: string; m2: string };
  }
}

export default async function setup(project: TestProject) {
  const mock = new MockApi();
  await mock.start();
  const ui = path.resolve(__dirname, '../..');
  const out = path.join(ui, '.screens-dist');
  execFileSync(process.execPath, [path.join(ui, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn'], {
    cwd: ui,
    stdio: 'inherit',
    env: {
      ...process.env,
      // Vitest runs with NODE_ENV=test, which would give React's development build.
      NODE_ENV: 'production',
      QV_UI_OUT_DIR: out,
      VITE_API_PRIMARY: mock.base('primary'),
      VITE_API_MIRROR1: mock.base('m1'),
      VITE_API_MIRROR2: mock.base('m2'),
      VITE_ACCOUNT_WEB_BASE: 'https://account.quillvane.example',
      VITE_SITE_URL: 'https://quillvane.example',
    },
  });
  const origins = { primary: mock.origin('primary'), m1: mock.origin('m1'), m2: mock.origin('m2') };
  project.provide('distDir', out);
  project.provide('api', origins);
  return async () => {
    await mock.stop();
  };
}
