// Quality parameters of the animated background, computed on the page thread.

const WEAK = /intel|swiftshader|llvmpipe|software|microsoft basic render/i;

export function isWeakRenderer(name: string): boolean {
  return WEAK.test(name) && !/intel.*\barc\b/i.test(name);
}

let weakCache: boolean | null = null;

function rendererName(): string {
  try {
    const gl = document.createElement('canvas').getContext('webgl2') ?? document.createElement('canvas').getContext('webgl');
    if (!gl) return '';
    const ext = gl.getExtension('WEBGL_debug_renderer_info');
    const name = ext ? gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return String(name ?? '');
  } catch {
    return '';
  }
}

// Asked once per page: a graphics context is not cheap.
export function weakGraphics(probe: () => string = rendererName): boolean {
  if (weakCache === null) weakCache = isWeakRenderer(probe());
  return weakCache;
}

export function resetWeakGraphicsForTest(): void {
  weakCache = null;
}

export interface BackgroundParams {
  isMobile: boolean;
  isLowQuality: boolean;
  pixelScale: number;
  fontSize: number;
  eyeLine: number;
}

export interface Environment {
  width: number;
  windowHeight: number;
  devicePixelRatio: number;
  cores: number | undefined;
  weak: boolean;
}

export function backgroundParams(env: Environment): BackgroundParams {
  const isMobile = env.width <= 768;
  const cores = env.cores && env.cores > 0 ? env.cores : 4;
  const isLowQuality = isMobile || cores <= 4 || env.weak;
  let pixelScale = env.devicePixelRatio > 0 ? env.devicePixelRatio : 1;
  if (isMobile) pixelScale = Math.min(pixelScale, 1.25);
  if (env.weak) pixelScale = Math.min(pixelScale, 1);
  return { isMobile, isLowQuality, pixelScale, fontSize: isMobile ? 12 : 16, eyeLine: env.windowHeight * 0.4 };
}
