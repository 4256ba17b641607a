// Picks the transport: the native window when WebKit's "invoke" message
// handler exists, the loopback host otherwise.
import { LoopbackPlatform } from './loopback';
import { NativePlatform, nativeHandler } from './native';
import type { Platform } from './platform';

export * from './platform';

/** True exactly when the address carries viewer=1 (the detached viewer's page). */
export function isViewerAddress(href: string): boolean {
  try {
    return new URL(href).searchParams.get('viewer') === '1';
  } catch {
    return false;
  }
}

export function detectPlatform(): Platform {
  const label = isViewerAddress(globalThis.location.href) ? 'viewer' : 'main';
  const native = nativeHandler();
  return native ? new NativePlatform(native, label) : new LoopbackPlatform(label);
}
