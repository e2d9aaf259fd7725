// Page-wide error handling, set up once before anything else: the error-reporting client (only
// when an address is configured), a console filter for the bridge's harmless late-callback
// warning, and logging of unhandled promise rejections.
import * as Sentry from '@sentry/react';
import { appConfig } from '../../config/app-config';
import { appInfo } from '../native/plugins';
import { hasBridge } from '../native/bridge';

let installed = false;

// The bridge tag is the framework's name in capitals in square brackets.
const BRIDGE_TAG = '[QUARN]';

export function shouldDropWarning(args: unknown[]): boolean {
  const first = args[0];
  return typeof first === 'string' && first.includes(BRIDGE_TAG) && first.includes("Couldn't find callback id");
}

export function shouldSuppressRejection(reason: unknown): boolean {
  const r = reason as { stack?: unknown; message?: unknown } | null;
  return (
    !!r &&
    typeof r.stack === 'string' &&
    r.stack.includes('itemFromKind') &&
    typeof r.message === 'string' &&
    r.message.includes('null is not an object')
  );
}

export function installErrorHandling(): void {
  if (installed) return;
  installed = true;

  if (appConfig.errorReportingDsn) {
    Sentry.init({ dsn: appConfig.errorReportingDsn });
    Sentry.setTag('platform', appConfig.buildPlatform);
    if (hasBridge())
      appInfo
        .version()
        .then((version) => Sentry.setTag('version', version))
        .catch(() => {});
  }

  const warn = console.warn.bind(console);
  console.warn = (...args: unknown[]) => {
    if (!shouldDropWarning(args)) warn(...args);
  };

  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason as { message?: unknown; stack?: unknown } | undefined;
    if (shouldSuppressRejection(reason)) {
      event.preventDefault();
      return;
    }
    console.error('🚨 [UNHANDLED PROMISE REJECTION]', {
      reason: event.reason,
      promise: event.promise,
      message: reason?.message,
      stack: reason?.stack,
      type: typeof event.reason,
    });
  });
}
