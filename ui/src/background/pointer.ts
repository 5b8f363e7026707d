// Presses on controls belong to the page, not to the background.
export function isControl(target: EventTarget | null): boolean {
  const el = target as Element | null;
  return !!el && typeof el.closest === 'function' && el.closest('button, a, input, textarea, label') !== null;
}
