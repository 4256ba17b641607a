// Page start: error hooks first, then the root component of this window
// (the viewer when the address carries viewer=1) inside one error boundary.
import './stylesheet';
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { CatalogGate } from './shared/CatalogGate';
import { ErrorBoundary } from './shared/ErrorBoundary';
import { installErrorHooks, PageErrorReporter } from './shared/errorHooks';
import { client, isViewerAddress } from './ipc/client';
import { ViewerApp } from './viewer/ViewerApp';

installErrorHooks(window, new PageErrorReporter((message, stack) => void client().logUiError(message, stack)));

const viewer = isViewerAddress(window.location.href);

// End-to-end journeys drive the page's own client.
if (new URL(window.location.href).searchParams.get('e2e') === '1') {
  (window as unknown as { __tessivaClient: unknown }).__tessivaClient = client();
}

// The end-to-end checks of the crash screen ask for a failing render by address.
function RenderErrorProbe({ children }: { children: ReactNode }) {
  if (new URL(window.location.href).searchParams.get('test-render-error') === '1') {
    throw new Error('forced render error');
  }
  return <>{children}</>;
}

// Asked once per page, before the library starts.
const checkCatalog = () => client().catalogHealth();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary onReport={(message, stack) => void client().logUiError(message, stack)} onOpenLogs={() => client().openLogs()}>
        <RenderErrorProbe>
          {viewer ? (
            <ViewerApp />
          ) : (
            <CatalogGate check={checkCatalog} onShowFile={(path) => client().revealInFolder(path)}>
              <App />
            </CatalogGate>
          )}
        </RenderErrorProbe>
      </ErrorBoundary>
    </StrictMode>,
  );
}
